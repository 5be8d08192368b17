// Background tasks owned by a long-lived record. Each task is a thread that receives a stop
// token; destroying the group asks every task to stop and waits for all of them, so no task
// outlives the record it works on. Tasks must return soon after their token fires.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/mutex.h"

namespace kelloma {

// The refusal of work whose background task the system had no thread for (spawn answered false).
inline constexpr const char* kNoTaskText = "系统资源不足，无法启动后台任务";

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own. Threads of tasks that have ended are joined here, so the
  // group holds only the living ones and the few that ended since the last spawn. False when fn
  // was not started: the group is being destroyed, or the system has no thread to give.
  bool spawn(std::function<void(std::stop_token)> fn) EXCLUDES(mu_);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace kelloma
