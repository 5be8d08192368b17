// The metadata cache against the real ffprobe on a small video the test makes.
#include "library/media_cache.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// A folder's listing may show a file as it was a while ago (NTFS updates its entries lazily while
// another program writes the file): a probe records the file as it is, so that what it found in a
// file still being copied is never taken for the finished file's.
TEST(MediaCacheTest, ProbesRecordTheFileAsItIsNotAsTheListingShowedIt) {
  const MediaTools tools = locateMediaTools();
  if (tools.ffmpeg.empty() || tools.ffprobe.empty()) GTEST_SKIP() << "ffmpeg not installed";
  testing::TempDir tmp;
  const std::string video = tmp.sub("clip.mp4");
  testing::makeVideo(video, 1);
  const std::optional<FileInfo> real = readFileInfo(video);
  ASSERT_TRUE(real);
  FileInfo listed = *real;
  listed.Size = real->Size / 2;
  listed.ModUnix = real->ModUnix - 60;

  MediaCache cache(tmp.mkdir("data"), tools);
  const std::optional<VideoMeta> meta = cache.probeMetaSync("r/clip.mp4", video, listed);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Size, real->Size);
  EXPECT_EQ(meta->ModUnix, real->ModUnix);
  EXPECT_EQ(meta->Width, 320);
  // Valid for the file as it is, answered at once.
  EXPECT_TRUE(cache.getOrProbeMeta("r/clip.mp4", video, *real));
}

}  // namespace
}  // namespace kelloma
