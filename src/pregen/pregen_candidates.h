// Background pre-generation: its state record, the queued item, and the search for videos that
// still need subtitles with the library statistics. The operations are members of
// SubtitleManager (see subtitles/subtitle_manager.h) and live in pregen_candidates.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace kelloma {

// Background pre-generation as the dashboard sees it.
struct SubPregenState {
  bool Running = false;
  bool Paused = false;
  std::string PauseReason;  // "user", "foreground" or "fullscreen"; left out when empty
  bool AutoEnabled = false;
  std::string RootFilter;  // left out when empty
  int64_t TotalParts = 0;
  int64_t CachedParts = 0;
  int64_t QueuedCount = 0;
  int64_t DoneCount = 0;
  int64_t FailedCount = 0;
  std::string CurrentFile;  // left out when empty
  std::string CurrentRoot;  // left out when empty
  int CurrentPct = 0;
  std::string Message;  // left out when empty

  // The run is over, finished or stopped: nothing running, paused or in progress.
  void endRun();
};

ordered_json toJSON(const SubPregenState& s);

// One queued video file.
struct pregenItem {
  std::string RootID;
  std::string RelPath;  // forward slashes
  std::string FullPath;
  std::string BaseName;
};

// What a scan finds.
struct PregenScan {
  std::vector<pregenItem> Candidates;
  int64_t Total = 0;
  int64_t Cached = 0;
};

inline constexpr std::chrono::seconds kPregenSettleTime{15};
inline constexpr std::chrono::minutes kPregenRetryDelay{30};
inline constexpr std::chrono::seconds kPregenStatsThrottle{12};

}  // namespace kelloma
