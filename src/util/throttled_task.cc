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
  std::unique_lock lock(mu_);
  requested_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    } catch (const std::system_error&) {
      // Without a thread of its own the work is still done, only not merged with later requests.
      while (running_) cv_.wait(lock);
      if (requested_) runLocked(lock);
      return;
    }
  }
  cv_.notify_all();
}

void ThrottledTask::flush() {
  std::unique_lock lock(mu_);
  while (running_) cv_.wait(lock);
  if (requested_) runLocked(lock);
}

void ThrottledTask::runLocked(std::unique_lock<std::mutex>& lock) {
  requested_ = false;
  running_ = true;
  lock.unlock();
  std::chrono::milliseconds pause = run_();
  lock.lock();
  running_ = false;
  nextRun_ = std::chrono::steady_clock::now() + pause;
  cv_.notify_all();
}

void ThrottledTask::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [this] { return requested_ && !running_; })) return;
    // Requests arriving during the pause join the run that follows it.
    cv_.wait_until(lock, stop, nextRun_, [] { return false; });
    if (stop.stop_requested()) return;
    if (requested_ && !running_) runLocked(lock);
  }
}

}  // namespace kelloma
