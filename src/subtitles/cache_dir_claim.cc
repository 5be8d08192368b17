#include "subtitles/cache_dir_claim.h"

#include <atomic>
#include <map>
#include <mutex>

namespace kelloma {

struct CacheDirClaim::Entry {
  std::mutex writeMu;               // held during one flush into the directory
  std::atomic<uint64_t> newest{0};  // ticket of the newest claim
  int claims = 0;                   // guarded by registryMu
};

namespace {

std::mutex registryMu;  // guards the map and the claim counts
std::map<std::string, std::shared_ptr<CacheDirClaim::Entry>>& registry() {
  static auto* dirs = new std::map<std::string, std::shared_ptr<CacheDirClaim::Entry>>;
  return *dirs;
}
uint64_t nextTicket = 0;  // guarded by registryMu

}  // namespace

CacheDirClaim::CacheDirClaim(const std::string& dir) : dir_(dir) {
  std::lock_guard lock(registryMu);
  ticket_ = ++nextTicket;
  auto& entry = registry()[dir];
  if (!entry) entry = std::make_shared<Entry>();
  ++entry->claims;
  entry->newest = ticket_;
  entry_ = entry;
}

CacheDirClaim::~CacheDirClaim() {
  std::lock_guard lock(registryMu);
  if (--entry_->claims == 0) registry().erase(dir_);
}

bool CacheDirClaim::writeIfOwner(const std::function<void()>& write) {
  std::lock_guard lock(entry_->writeMu);
  if (entry_->newest != ticket_) return false;
  write();
  return true;
}

}  // namespace kelloma
