#include "util/throttled_task.h"

#include <system_error>

namespace kelloma {

ThrottledTask::~ThrottledTask() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ThrottledTask::request() {
  MutexLock lock(mu_);
  requested_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    } catch (const std::system_error&) {
      // Without a thread of its own the work is still done, only not merged with later requests.
      while (running_) lock.wait(cv_);
      if (requested_) runLocked();
      return;
    }
  }
  cv_.notify_all();
}

void ThrottledTask::flush() {
  MutexLock lock(mu_);
  while (running_) lock.wait(cv_);
  if (requested_) runLocked();
}

void ThrottledTask::runLocked() {
  requested_ = false;
  running_ = true;
  mu_.unlock();
  std::chrono::milliseconds pause = run_();
  mu_.lock();
  running_ = false;
  nextRun_ = std::chrono::steady_clock::now() + pause;
  cv_.notify_all();
}

void ThrottledTask::loop(std::stop_token stop) {
  MutexLock lock(mu_);
  for (;;) {
    if (!lock.wait(cv_, stop, [this]() REQUIRES(mu_) { return requested_ && !running_; })) return;
    // Requests arriving during the pause join the run that follows it.
    lock.waitUntil(cv_, stop, nextRun_, [] { return false; });
    if (stop.stop_requested()) return;
    if (requested_ && !running_) runLocked();
  }
}

}  // namespace kelloma
