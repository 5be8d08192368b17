// The activity log as tests read it: its messages, oldest first.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "app/activity_log.h"

namespace kelloma::testing {

inline std::vector<std::string> logMessages(const Server& s) {
  std::vector<std::string> out;
  for (const auto& e : snapshotLogs(s)) out.push_back(e.Msg);
  return out;
}

// True when one of the log's messages is exactly line.
inline bool logHas(const Server& s, const std::string& line) {
  return std::ranges::count(logMessages(s), line) > 0;
}

}  // namespace kelloma::testing
