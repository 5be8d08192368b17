// A task that many callers ask for but that must not run for each of them: a file rewritten whole
// after every small change. Requests merge into one next run, and after each run the task waits
// the pause that run asked for before it runs again. request and flush may be called from any
// thread; runs never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>

#include "util/mutex.h"

namespace kelloma {

class ThrottledTask {
 public:
  // run does the work and returns how long to wait before the next run.
  explicit ThrottledTask(std::function<std::chrono::milliseconds()> run) : run_(std::move(run)) {}
  ThrottledTask(const ThrottledTask&) = delete;
  ThrottledTask& operator=(const ThrottledTask&) = delete;
  // Stops the task's thread; a requested run that has not started is dropped (flush first).
  ~ThrottledTask();

  // Asks for a run on the task's own thread, as soon as the pause after the last run is over. A
  // request made while a run is in progress gets a run of its own after it. Where no thread can
  // be started the run happens in the caller.
  void request() EXCLUDES(mu_);
  // Runs a requested run now in the caller, without waiting for the pause, after any run in
  // progress has ended; returns at once when nothing is requested.
  void flush() EXCLUDES(mu_);

 private:
  void loop(std::stop_token stop) EXCLUDES(mu_);
  // Runs with mu_ held on entry and on return; the lock is released around the work.
  void runLocked() REQUIRES(mu_);

  const std::function<std::chrono::milliseconds()> run_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool requested_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point nextRun_ GUARDED_BY(mu_){};
  std::jthread thread_;  // started by the first request; last member, so it stops first
};

}  // namespace kelloma
