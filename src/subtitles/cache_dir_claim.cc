#include "subtitles/cache_dir_claim.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace kelloma {

struct CacheDirClaim::Entry {
  std::mutex writeMu;               // held during one flush into the directory
  std::atomic<uint64_t> newest{0};  // the newest ticket that claimed the directory
  int claims = 0;                   // guarded by registryMu
};

namespace {

using EntryPtr = std::shared_ptr<CacheDirClaim::Entry>;

// All guarded by registryMu.
std::mutex registryMu;
std::map<std::string, EntryPtr>& registry() {
  static auto* dirs = new std::map<std::string, EntryPtr>;
  return *dirs;
}
std::set<uint64_t>& liveTickets() {
  static auto* live = new std::set<uint64_t>;
  return *live;
}
uint64_t lastTicket = 0;

// Forgets the directories nobody claims any more and that no live ticket could still claim
// wrongly: a directory's owner only needs remembering while an older ticket lives.
void pruneLocked() {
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
  std::lock_guard lock(registryMu);
  number_ = ++lastTicket;
  liveTickets().insert(number_);
}

GenerationTicket::~GenerationTicket() {
  std::lock_guard lock(registryMu);
  liveTickets().erase(number_);
  pruneLocked();
}

CacheDirClaim::CacheDirClaim(const std::string& dir, const GenerationTicket& ticket)
    : dir_(dir), ticket_(ticket.number()) {
  std::lock_guard lock(registryMu);
  EntryPtr& entry = registry()[dir];
  if (!entry) entry = std::make_shared<Entry>();
  ++entry->claims;
  if (entry->newest < ticket_) entry->newest = ticket_;
  entry_ = entry;
}

CacheDirClaim::~CacheDirClaim() {
  std::lock_guard lock(registryMu);
  --entry_->claims;
  pruneLocked();
}

bool CacheDirClaim::writeIfOwner(const std::function<void()>& write) {
  std::lock_guard lock(entry_->writeMu);
  if (entry_->newest != ticket_) return false;
  write();
  return true;
}

}  // namespace kelloma
