// One writer per subtitle cache directory. Every generation takes a ticket when it is registered
// (a foreground job when it replaces the one before, a background item when it starts), and the
// directory belongs to the claim with the newest ticket. Each flush runs under the directory's
// lock and only while its claim holds the newest ticket, so a cancelled or replaced generation
// that is still winding down can neither interleave its files with those of the generation that
// replaced it nor overwrite them afterwards: not even when its slow start (a duration probe that
// cancelling does not stop) makes it reach the directory after its successor. Thread-safety: the
// tickets and the directories' records are process-wide, guarded by a registry lock; a claim is
// used by the one generation that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelloma {

// The registry's record of one directory (cache_dir_claim.cc).
class ClaimedDir;

// The place of one generation in registration order. Live from registration until the
// generation has returned: while an older ticket lives, the directories newer ones claimed remember
// their owner, even after those generations ended.
class GenerationTicket {
 public:
  GenerationTicket();
  ~GenerationTicket();
  GenerationTicket(const GenerationTicket&) = delete;
  GenerationTicket& operator=(const GenerationTicket&) = delete;

  uint64_t number() const { return number_; }

 private:
  uint64_t number_;
};

class CacheDirClaim {
 public:
  // Claims dir for the generation holding ticket; it takes the directory over from claims of
  // older tickets, never from a newer one.
  CacheDirClaim(const std::string& dir, const GenerationTicket& ticket);
  ~CacheDirClaim();
  CacheDirClaim(const CacheDirClaim&) = delete;
  CacheDirClaim& operator=(const CacheDirClaim&) = delete;

  // Runs write while holding the directory's lock, unless a claim with a newer ticket has taken
  // the directory; returns whether it ran. The lock is held only for the writes of one flush.
  bool writeIfOwner(const std::function<void()>& write);

 private:
  std::string dir_;
  std::shared_ptr<ClaimedDir> entry_;
  uint64_t ticket_ = 0;
};

}  // namespace kelloma
