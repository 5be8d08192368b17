/*
 * Cuts audio of known length into overlapping pieces, then rotates the list so that work begins at
 * the playback position.
 */
#include "subtitles/audio_chunks.h"

#include <algorithm>

namespace kelloma {

std::vector<AudioChunk> buildPriorityChunks(int64_t totalMs, int64_t startAtMs) {
  if (totalMs <= kSingleChunkMaxMs) return {AudioChunk{0, 0, totalMs}};
  std::vector<AudioChunk> chunks;
  for (int64_t offset = 0; offset < totalMs; offset += kChunkStepMs) {
    int64_t len = std::min(kChunkLenMs, totalMs - offset);
    // For 480500 ms the tail at 480000 is dropped: the piece at 240000 already runs to the end.
    if (len < kMinChunkMs && !chunks.empty()) break;
    chunks.push_back(AudioChunk{static_cast<int>(chunks.size()), offset, len});
  }
  if (chunks.size() < 2 || startAtMs < 1) return chunks;
  int64_t first = startAtMs / kChunkStepMs;
  if (first >= static_cast<int64_t>(chunks.size())) return chunks;
  std::rotate(chunks.begin(), chunks.begin() + first, chunks.end());
  return chunks;
}

}  // namespace kelloma
