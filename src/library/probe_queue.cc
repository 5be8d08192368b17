/*
 * Runs queued jobs in order on up to four threads, which start on demand and end when the queue is
 * empty. add enters the key in pending_ and the job in jobs_, and workLoop clears the key once the
 * work has returned. claim and release use the same pending_ set, so a caller's own work and
 * queued work exclude each other per key.
 */
#include "library/probe_queue.h"

namespace kelloma {

ProbeQueue::~ProbeQueue() {
  MutexLock lock(mu_);
  closing_ = true;
  for (const Job& job : jobs_) pending_.erase(job.key);
  jobs_.clear();
  // The workers end after the probe each one runs; threads_ waits for them as it goes.
}

bool ProbeQueue::add(const std::string& key, std::function<void()> work) {
  MutexLock lock(mu_);
  if (closing_ || jobs_.size() >= kCapacity || pending_.count(key) != 0) return false;
  if (workers_ < kWorkers) {
    if (threads_.spawn([this](std::stop_token) { workLoop(); })) {
      ++workers_;
    } else if (workers_ == 0) {
      return false;  // nobody would ever take it
    }
  }
  pending_.insert(key);
  jobs_.push_back({key, std::move(work)});
  return true;
}

void ProbeQueue::workLoop() {
  MutexLock lock(mu_);
  while (!closing_ && !jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.work();
    lock.lock();
    pending_.erase(job.key);
  }
  // Still under the lock that saw the queue empty, so a later add finds this worker's place free
  // and starts a new one.
  --workers_;
}

bool ProbeQueue::claim(const std::string& key) {
  MutexLock lock(mu_);
  return pending_.insert(key).second;
}

void ProbeQueue::release(const std::string& key) {
  MutexLock lock(mu_);
  pending_.erase(key);
}

void ProbeQueue::rememberFailure(const std::string& key, int64_t size, int64_t modUnix) {
  MutexLock lock(mu_);
  failed_[key] = {size, modUnix};
}

void ProbeQueue::forgetFailure(const std::string& key) {
  MutexLock lock(mu_);
  failed_.erase(key);
}

bool ProbeQueue::failedBefore(const std::string& key, int64_t size, int64_t modUnix) const {
  MutexLock lock(mu_);
  auto it = failed_.find(key);
  return it != failed_.end() && it->second == std::pair(size, modUnix);
}

}  // namespace kelloma
