/*
 * Checks how a video's projection is guessed from its name and frame size. Each row goes through
 * the same detector, the first table with typical names and the second with substrings,
 * conflicting tags and exact limits.
 */
#include "library/projection.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

// A width and height of 0 leave the decision to the text alone.
struct Case {
  std::string text;
  int64_t width;
  int64_t height;
  std::string want;
};

// Without any tag a frame must be both wide enough and close to 2:1. 3840x1920 passes, 3840x2160
// has a ratio of about 1.78, and 2880x1440 has the right ratio but is too small. A bare "VR" needs
// a resolution tag or a layout tag beside it.
TEST(Projection, NamesAndFrameSizes) {
  const std::vector<Case> cases = {
      {"Beach_VR180_3dh.mp4", 0, 0, "vr180_sbs"},
      {"Beach_180_TB.mp4", 0, 0, "vr180_ou"},
      {"City_360_TB.mp4", 0, 0, "vr360_ou"},
      {"City 360 SBS.mkv", 0, 0, "vr360_sbs"},
      {"City 360.mp4", 0, 0, "vr360_mono"},
      {"Trip VR 8K.mp4", 0, 0, "vr180_sbs"},
      {"Trip VR OverUnder 4K.mp4", 0, 0, "vr180_ou"},
      {"Trip VR.mp4", 0, 0, "flat_2d"},
      {"Clip.mp4", 3840, 1920, "vr180_sbs"},
      {"Clip.mp4", 5760, 2880, "vr180_sbs"},
      {"Clip.mp4", 3840, 2160, "flat_2d"},
      {"Clip.mp4", 2880, 1440, "flat_2d"},
      {"Concert_3D_SBS.mkv", 1920, 1080, "flat_sbs"},
      {"Fisheye Walk.mp4", 0, 0, "vr180_sbs"},
      {"Movie 1080p.mp4", 1920, 1080, "flat_2d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectProjection(c.text, c.width, c.height), c.want)
        << c.text << " " << c.width << "x" << c.height;
  }
}

// The ratio limits are 1.92 and 2.08: 3840 / 2000 is exactly 1.92 and 4160 / 2000 exactly 2.08, so
// one more pixel on the height or the width respectively gives a flat result. Zero or negative
// sizes never count as a VR frame.
TEST(Projection, SubstringsAndBoundaries) {
  const std::vector<Case> cases = {
      // Underscored layout tags need their underscore.
      {"Movie LR.mp4", 0, 0, "flat_2d"},
      {"Movie_LR.mp4", 0, 0, "flat_sbs"},
      {"Movie TB.mp4", 0, 0, "flat_2d"},
      {"Movie_TopBottom.mp4", 0, 0, "flat_2d"},  // over-under alone is no VR hint
      {"Show_OU 360.mp4", 0, 0, "vr360_ou"},
      // 360 wins over 180.
      {"Dome 180 360.mp4", 0, 0, "vr360_mono"},
      {"MKX200 Lake.mp4", 0, 0, "vr180_sbs"},
      // "vr" is found inside words, resolutions inside tokens.
      {"Savrola 4K60.mp4", 0, 0, "vr180_sbs"},
      {"Vrata SBS.mkv", 0, 0, "vr180_sbs"},
      {"Trip VR 4320p.mp4", 0, 0, "flat_2d"},
      // Two names joined by a space: the folder's tags count for its file.
      {"Beach Trip_VR180 part1.mp4", 0, 0, "vr180_sbs"},
      // Ratio limits are inclusive; a frame test ignores over-under tags.
      {"Clip.mp4", 3840, 2000, "vr180_sbs"},
      {"Clip.mp4", 4160, 2000, "vr180_sbs"},
      {"Clip.mp4", 3840, 2001, "flat_2d"},
      {"Clip.mp4", 4161, 2000, "flat_2d"},
      {"Clip 3DV.mp4", 3840, 1920, "vr180_sbs"},
      {"Clip_LR.mp4", 3840, 2160, "flat_sbs"},
      {"Clip.mp4", 3840, 0, "flat_2d"},
      {"Clip.mp4", 3840, -1920, "flat_2d"},
      {"Clip.mp4", -3840, -1920, "flat_2d"},
      {"", 0, 0, "flat_2d"},
      {"\xff\xfe 360", 0, 0, "vr360_mono"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectProjection(c.text, c.width, c.height), c.want)
        << c.text << " " << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace kelloma
