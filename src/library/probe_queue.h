// Background metadata probes: the videos that listings found unprobed wait here for one of a few
// worker threads, so a listing of thousands of new videos costs a queue entry each, not a thread
// each. A key is pending from the moment it is queued until its work has returned; a pending key is
// never queued twice. Probes that failed are remembered by the file's size and modification time,
// so a broken file costs one ffprobe run until it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "util/mutex.h"
#include "util/task_group.h"

namespace kelloma {

class ProbeQueue {
 public:
  // Workers beyond the probe slots would only wait for a slot.
  static constexpr int kWorkers = 4;
  // Enough for a listing of a large library; beyond it keys are left for a later listing to queue
  // again, so memory stays bounded whatever the library holds.
  static constexpr size_t kCapacity = 20000;

  ProbeQueue() = default;
  ProbeQueue(const ProbeQueue&) = delete;
  ProbeQueue& operator=(const ProbeQueue&) = delete;
  // Drops what waits and waits for the work that runs.
  ~ProbeQueue();

  // Queues work under key unless the key is pending. False when it was pending, and when the queue
  // is full or no worker runs and none can be started: then the key is left not pending, so a
  // later call may try again.
  bool add(const std::string& key, std::function<void()> work);
  // Makes key pending for a caller that does the work itself; false when it was pending already.
  // The caller ends it with release.
  bool claim(const std::string& key);
  void release(const std::string& key);

  // Notes that probing the file of key failed while it had this size and modification time.
  void rememberFailure(const std::string& key, int64_t size, int64_t modUnix);
  // Forgets the failure of key (the file was probed after all).
  void forgetFailure(const std::string& key);
  // Whether the probe of key failed while the file had this size and modification time.
  bool failedBefore(const std::string& key, int64_t size, int64_t modUnix) const;

 private:
  struct Job {
    std::string key;
    std::function<void()> work;
  };
  void workLoop();

  mutable Mutex mu_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::set<std::string> pending_ GUARDED_BY(mu_);  // queued, running or claimed
  std::map<std::string, std::pair<int64_t, int64_t>> failed_ GUARDED_BY(mu_);
  int workers_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  TaskGroup threads_;  // last: its threads end before the fields they use go away
};

}  // namespace kelloma
