// The in-memory activity log shown on the dashboard: user-facing lines with the local time.
#pragma once

#include <string>
#include <vector>

#include "app/server.h"

namespace kelloma {

inline constexpr size_t kMaxLogEntries = 60;

// Appends a line stamped with the local time; the oldest lines go beyond 60. Call with no lock of
// the server held.
void addLog(Server& s, std::string message);
// Copy of the log, oldest first.
std::vector<LogEntry> snapshotLogs(const Server& s);

}  // namespace kelloma
