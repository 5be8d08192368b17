/*
 * Keeps a bounded list of lines under one lock; readers get a copy to use without it.
 */
#include "app/activity_log.h"

#include "util/local_time.h"

namespace kelloma {

void addLog(Server& s, std::string message) {
  LogEntry entry{formatClock(std::chrono::system_clock::now()), std::move(message)};
  std::lock_guard lock(s.logMu);
  s.logs.push_back(std::move(entry));
  if (s.logs.size() > kMaxLogEntries) {
    // Drops from the front: with 61 entries, the first one goes.
    s.logs.erase(s.logs.begin(), s.logs.end() - kMaxLogEntries);
  }
}

std::vector<LogEntry> snapshotLogs(const Server& s) {
  std::lock_guard lock(s.logMu);
  return s.logs;
}

}  // namespace kelloma
