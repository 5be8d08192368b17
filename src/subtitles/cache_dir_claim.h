// One writer per subtitle cache directory. A generation claims the directory of its video when it
// starts; the newest claim owns it. Each flush runs under the directory's lock and only while its
// claim is still the newest, so a cancelled or replaced generation that is still winding down can
// neither interleave its files with those of the generation that replaced it nor overwrite them
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelloma {

class CacheDirClaim {
 public:
  // Claims dir, taking it over from any earlier claim.
  explicit CacheDirClaim(const std::string& dir);
  ~CacheDirClaim();
  CacheDirClaim(const CacheDirClaim&) = delete;
  CacheDirClaim& operator=(const CacheDirClaim&) = delete;

  // Runs write while holding the directory's lock, unless a newer claim has taken the directory
  // over; returns whether it ran. The lock is held only for the writes of one flush.
  bool writeIfOwner(const std::function<void()>& write);

  struct Entry;

 private:
  std::string dir_;
  std::shared_ptr<Entry> entry_;
  uint64_t ticket_ = 0;
};

}  // namespace kelloma
