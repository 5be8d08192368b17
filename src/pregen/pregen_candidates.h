// Background pre-generation's queued item and what a search for videos that still need subtitles
// finds. The search and the library statistics are members of PregenScheduler
// (pregen/pregen_scheduler.h) and live in pregen_candidates.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "subtitles/sub_pregen_state.h"

namespace kelloma {

// One queued video file.
struct PregenItem {
  std::string RootID;
  std::string RelPath;  // forward slashes
  std::string FullPath;
  std::string BaseName;
};

// What a scan finds.
struct PregenScan {
  std::vector<PregenItem> Candidates;
  int64_t Total = 0;
  int64_t Cached = 0;
};

inline constexpr std::chrono::seconds kPregenSettleTime{15};
inline constexpr std::chrono::minutes kPregenRetryDelay{30};
inline constexpr std::chrono::seconds kPregenStatsThrottle{12};

}  // namespace kelloma
