#include "util/task_group.h"

#include <system_error>

namespace kelloma {

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  MutexLock lock(mu_);
  if (closing_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), ended](std::stop_token st) {
                            fn(st);
                            ended->store(true);
                          }),
                          ended});
  } catch (const std::system_error&) {
    return false;  // out of threads for now: the caller decides what its task's absence means
  }
  // finished threads are joined as the list goes out of scope; they have already returned.
  return true;
}

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    MutexLock lock(mu_);
    closing_ = true;
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.request_stop();
  // The jthreads join as the list is destroyed.
}

}  // namespace kelloma
