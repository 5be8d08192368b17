/*
 * Waits on a local condition variable that nothing notifies, so only the timeout or stop ends it.
 */
#include "util/stoppable_sleep.h"

#include <condition_variable>

#include "util/mutex.h"

namespace kelloma {

bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  lock.waitFor(cv, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kelloma
