// The in-memory activity log shown on the dashboard: user-facing lines with the local time.
// Thread-safe: every operation takes the log's own lock only to copy or change the lines, so any
// module may log from any thread while holding none of its own locks.
#pragma once

#include <string>
#include <vector>

#include "util/mutex.h"

namespace kelloma {

inline constexpr size_t kMaxLogEntries = 60;

// One line of the activity log.
struct LogEntry {
  std::string Time;  // local "HH:MM:SS"
  std::string Msg;
};

class ActivityLog {
 public:
  ActivityLog() = default;
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Appends a line stamped with the local time; the oldest lines go beyond kMaxLogEntries.
  void add(std::string message);
  // Copy of the log, oldest first.
  std::vector<LogEntry> snapshot() const;

 private:
  mutable Mutex mu_;
  std::vector<LogEntry> lines_ GUARDED_BY(mu_);
};

}  // namespace kelloma
