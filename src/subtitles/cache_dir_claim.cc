#include "subtitles/cache_dir_claim.h"

#include <atomic>
#include <map>
#include <set>

#include "util/mutex.h"

namespace kelloma {

namespace {
// Guards the registry of directories, the live tickets and each directory's claims.
Mutex registryMu;
}  // namespace

class ClaimedDir {
 public:
  // Runs write under the directory's lock unless a newer ticket than ticket has claimed it;
  // whether it ran.
  bool writeIfNewest(uint64_t ticket, const std::function<void()>& write) EXCLUDES(writeMu_) {
    MutexLock lock(writeMu_);
    if (newest != ticket) return false;
    write();
    return true;
  }

  std::atomic<uint64_t> newest{0};  // the newest ticket that claimed the directory
  int claims GUARDED_BY(registryMu) = 0;

 private:
  Mutex writeMu_;  // held during one flush into the directory
};

namespace {

using EntryPtr = std::shared_ptr<ClaimedDir>;

std::map<std::string, EntryPtr>& registry() REQUIRES(registryMu) {
  static auto* dirs = new std::map<std::string, EntryPtr>;
  return *dirs;
}
std::set<uint64_t>& liveTickets() REQUIRES(registryMu) {
  static auto* live = new std::set<uint64_t>;
  return *live;
}
uint64_t lastTicket GUARDED_BY(registryMu) = 0;

// Forgets the directories nobody claims any more and that no live ticket could still claim
// wrongly: a directory's owner only needs remembering while an older ticket lives.
void pruneLocked() REQUIRES(registryMu) {
  const auto& live = liveTickets();
  for (auto it = registry().begin(); it != registry().end();) {
    bool olderLives = !live.empty() && *live.begin() < it->second->newest;
    if (it->second->claims == 0 && !olderLives) {
      it = registry().erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

GenerationTicket::GenerationTicket() {
  MutexLock lock(registryMu);
  number_ = ++lastTicket;
  liveTickets().insert(number_);
}

GenerationTicket::~GenerationTicket() {
  MutexLock lock(registryMu);
  liveTickets().erase(number_);
  pruneLocked();
}

CacheDirClaim::CacheDirClaim(const std::string& dir, const GenerationTicket& ticket)
    : dir_(dir), ticket_(ticket.number()) {
  MutexLock lock(registryMu);
  EntryPtr& entry = registry()[dir];
  if (!entry) entry = std::make_shared<ClaimedDir>();
  ++entry->claims;
  if (entry->newest < ticket_) entry->newest = ticket_;
  entry_ = entry;
}

CacheDirClaim::~CacheDirClaim() {
  MutexLock lock(registryMu);
  --entry_->claims;
  pruneLocked();
}

bool CacheDirClaim::writeIfOwner(const std::function<void()>& write) {
  return entry_->writeIfNewest(ticket_, write);
}

}  // namespace kelloma
