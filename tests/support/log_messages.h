// The activity log as tests read it: its messages, oldest first.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "admin/activity_log.h"

namespace kelloma::testing {

inline std::vector<std::string> logMessages(const ActivityLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.snapshot()) out.push_back(e.Msg);
  return out;
}

// True when one of the log's messages is exactly line.
inline bool logHas(const ActivityLog& log, const std::string& line) {
  return std::ranges::count(logMessages(log), line) > 0;
}

}  // namespace kelloma::testing
