// The state of background pre-generation as the dashboard sees it. A plain record: its owner
// (pregen/pregen_scheduler.h) guards it; the engine status carries a copy.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace kelloma
