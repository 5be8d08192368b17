#include "admin/activity_log.h"

#include <chrono>

#include "util/local_time.h"

namespace kelloma {

void ActivityLog::add(std::string message) {
  LogEntry entry{formatClock(std::chrono::system_clock::now()), std::move(message)};
  MutexLock lock(logMu);
  logs.push_back(std::move(entry));
  if (logs.size() > kMaxLogEntries) logs.erase(logs.begin(), logs.end() - kMaxLogEntries);
}

std::vector<LogEntry> ActivityLog::snapshot() const {
  MutexLock lock(logMu);
  return logs;
}

}  // namespace kelloma
