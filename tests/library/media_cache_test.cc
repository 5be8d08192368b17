// The metadata cache against the real ffprobe on a small video the test makes.
#include "library/media_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "support/media_fixtures.h"
#include "support/stand_in_program.h"
#include "support/stand_in_tools.h"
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

// At the process's start meta.json is read while pre-warm already walks the roots: a probe before
// the file is read would run ffprobe again on every video that it remembers.
TEST(MediaCacheTest, PrewarmAtStartProbesOnlyWhatMetaJsonDoesNotHold) {
  testing::StandInTools bin;
  const std::string runs = bin.file("runs");
  MediaTools tools;
  tools.ffprobe = bin.add("ffprobe", "#!/bin/sh\necho \"$@\" >>" + testing::pathForScripts(runs) +
                                         "\nprintf '{\"streams\":[{\"width\":64,\"height\":32}],"
                                         "\"format\":{\"duration\":\"5\"}}'\n");
  testing::TempDir lib;
  testing::TempDir data;
  // Pre-warm probes depth first in name order: the unknown video comes last, so that once it
  // is probed every remembered one has been passed over.
  std::string meta = "{";
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    lib.write(name, "x");
    const std::optional<FileInfo> info = readFileInfo(lib.sub(name));
    ASSERT_TRUE(info);
    meta +=
        fmt::format(R"("r/{}":{{"width":64,"height":32,"durationSec":5,"size":{},"modUnix":{}}},)",
                    name, info->Size, info->ModUnix);
  }
  lib.write("z-new.mp4", "x");
  // Records of videos elsewhere make the file long enough to be read well after the walk.
  for (int i = 0; i < 50000; ++i)
    meta += fmt::format(
        R"("gone/{}.mp4":{{"width":1,"height":1,"durationSec":1,"size":1,"modUnix":1}},)", i);
  meta.back() = '}';
  data.write("meta.json", meta);

  LibraryIndex index;
  MediaCache cache(data.path(), tools, &index);
  cache.loadAndPrewarm({RootDef{"r", "Videos", lib.path()}});
  ASSERT_TRUE(testing::waitUntil([&] { return cache.cachedMeta("r/z-new.mp4").has_value(); }));
  const std::vector<std::string> probed = testing::readLines(runs);
  ASSERT_EQ(probed.size(), 1u) << "probed: " << fmt::format("{}", fmt::join(probed, " | "));
  EXPECT_NE(probed[0].find("z-new.mp4"), std::string::npos);
  EXPECT_EQ(cache.cachedMeta("r/a.mp4")->Width, 64);
}

}  // namespace
}  // namespace kelloma
