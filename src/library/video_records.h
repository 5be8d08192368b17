// The two cached records of a video: probed metadata and the headset's playback state.
#pragma once

#include <cstdint>
#include <string>

namespace kelloma {

struct VideoMeta {
  int64_t Width = 0;
  int64_t Height = 0;
  double DurationSec = 0;
  int64_t Size = 0;     // file size when probed
  int64_t ModUnix = 0;  // file modification time in whole Unix seconds when probed
};

struct VideoState {
  int64_t ProgressMs = 0;
  int64_t DurationMs = 0;
  std::string Projection;  // chosen on the headset; left out of JSON when empty
  int64_t UpdatedAt = 0;   // Unix seconds of the last post
};

}  // namespace kelloma
