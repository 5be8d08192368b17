// The state of the foreground subtitle job, as the headset polls it and the dashboard shows it.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace kelloma {

struct SubJobState {
  bool Running = false;   // a job is registered and has not ended
  std::string Root;       // root id as given in the start request
  std::string Path;       // path relative to the root as given
  int64_t PartIndex = 0;  // echoed, not interpreted
  std::string PartName;   // the video's file name
  std::string Phase;    // preparing, extracting, transcribing, translating, done, error, cancelled
  std::string Message;  // the latest status sentence for the user
  int Progress = 0;     // percent
  int ChunkDone = 0;
  int ChunkTotal = 0;
  std::string Error;      // failure text of a job that ended in error
  int64_t StartedAt = 0;  // Unix seconds

  bool operator==(const SubJobState&) const = default;
};

// Members in declaration order; "root", "path", "partName", "phase", "message" and "error" left
// out when empty, "startedAt" when 0.
ordered_json toJSON(const SubJobState& job);

}  // namespace kelloma
