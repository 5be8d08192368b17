// A counting semaphore whose wait gives up when a stop token fires: a request that waits for a
// slot (a thumbnail or probe run) must not keep waiting, nor take the slot, once its client has
// gone or the server is quitting. Any thread may acquire and release; the count has its own lock.
#pragma once

#include <condition_variable>
#include <stop_token>

#include "util/mutex.h"

namespace kelloma {

class CancellableSemaphore {
 public:
  explicit CancellableSemaphore(int slots) : free_(slots) {}
  CancellableSemaphore(const CancellableSemaphore&) = delete;
  CancellableSemaphore& operator=(const CancellableSemaphore&) = delete;

  // Takes a slot, waiting as long as needed; false, with no slot taken, when stop fires first.
  bool acquire(std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!lock.wait(freed_, stop, [this]() REQUIRES(mu_) { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      MutexLock lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable_any freed_;
  int free_ GUARDED_BY(mu_);
};

// A slot held from construction to destruction; empty when the wait was stopped.
class SemaphoreSlot {
 public:
  SemaphoreSlot(CancellableSemaphore& sem, std::stop_token stop)
      : sem_(sem), held_(sem.acquire(std::move(stop))) {}
  ~SemaphoreSlot() {
    if (held_) sem_.release();
  }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

  explicit operator bool() const { return held_; }

 private:
  CancellableSemaphore& sem_;
  bool held_;
};

}  // namespace kelloma
