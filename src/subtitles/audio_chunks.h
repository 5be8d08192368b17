// How a video's audio is cut for recognition: pieces of about four minutes that overlap their
// neighbours by two seconds, processed starting with the piece the viewer is watching.
#pragma once

#include <cstdint>
#include <vector>

namespace kelloma {

inline constexpr int64_t kSingleChunkMaxMs = 360000;  // up to this the whole audio is one chunk
inline constexpr int64_t kChunkLenMs = 242000;
inline constexpr int64_t kChunkStepMs = 240000;
inline constexpr int64_t kMinChunkMs = 1000;  // a shorter tail is left to the chunk before it

struct AudioChunk {
  int Index = 0;  // position in time order; names the chunk's temporary files
  int64_t StartMs = 0;
  int64_t DurMs = 0;  // 0 or less: up to the end of the audio

  bool operator==(const AudioChunk&) const = default;
};

// The chunks of totalMs of audio (0 or less when unknown: one chunk of the whole audio) in the
// order they are processed: from the chunk that holds startAtMs to the end, then the ones before
// it. A startAtMs below 1 or beyond the last chunk gives time order.
std::vector<AudioChunk> buildPriorityChunks(int64_t totalMs, int64_t startAtMs);

}  // namespace kelloma
