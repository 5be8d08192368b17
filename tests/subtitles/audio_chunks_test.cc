/*
 * Checks how audio is cut into overlapping chunks, and that the list is rotated to begin at the
 * playback position.
 */
#include "subtitles/audio_chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelloma {
namespace {

using ::testing::ElementsAre;

TEST(BuildPriorityChunksTest, CutsLongAudioIntoOverlappingChunks) {
  struct Case {
    int64_t total;
    std::vector<AudioChunk> want;
  };
  // Starts lie 240000 ms apart and a chunk runs 2000 ms into the next, clipped at the end of the
  // audio. Up to 360000 ms stays whole. At 480999 ms the last 999 ms get no chunk, yet chunk 1
  // reaches 240000 + 240999, so nothing is lost.
  for (const Case& c : std::vector<Case>{
           {0, {{0, 0, 0}}},  // unknown: the whole audio, cut without a length
           {-5, {{0, 0, -5}}},
           {360000, {{0, 0, 360000}}},
           {360001, {{0, 0, 242000}, {1, 240000, 120001}}},
           {480500, {{0, 0, 242000}, {1, 240000, 240500}}},
           {481500, {{0, 0, 242000}, {1, 240000, 241500}, {2, 480000, 1500}}},
           {480999, {{0, 0, 242000}, {1, 240000, 240999}}},  // a 999 ms tail is no chunk
       }) {
    EXPECT_EQ(buildPriorityChunks(c.total, 0), c.want) << c.total;
  }
}

TEST(BuildPriorityChunksTest, StartsWithTheChunkUnderThePosition) {
  auto order = [](int64_t total, int64_t at) {
    std::vector<int> idx;
    for (const auto& c : buildPriorityChunks(total, at)) idx.push_back(c.Index);
    return idx;
  };
  // 1500000 / 240000 gives chunk 6; earlier chunks follow after the last.
  EXPECT_THAT(order(3600000, 1500000),
              ElementsAre(6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 1, 2, 3, 4, 5));
  EXPECT_EQ(buildPriorityChunks(3600000, 1500000)[8], (AudioChunk{14, 3360000, 240000}));
  // A position past the end falls back to natural order.
  EXPECT_THAT(order(3600000, 99000000),
              ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14));
  EXPECT_THAT(order(3600000, 0), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14));
  EXPECT_THAT(order(540000, 300000), ElementsAre(1, 2, 0));
  EXPECT_THAT(order(300000, 200000), ElementsAre(0));
}

}  // namespace
}  // namespace kelloma
