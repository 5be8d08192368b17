/*
 * Stamps each message and keeps the newest lines under the lock.
 */
#include "admin/activity_log.h"

#include <chrono>

#include "util/local_time.h"

namespace kelloma {

void ActivityLog::add(std::string message) {
  LogEntry entry{formatClock(std::chrono::system_clock::now()), std::move(message)};
  MutexLock lock(mu_);
  lines_.push_back(std::move(entry));
  // The 61st line pushes out the first, so the size never stays above the limit.
  if (lines_.size() > kMaxLogEntries) lines_.erase(lines_.begin(), lines_.end() - kMaxLogEntries);
}

std::vector<LogEntry> ActivityLog::snapshot() const {
  MutexLock lock(mu_);
  return lines_;
}

}  // namespace kelloma
