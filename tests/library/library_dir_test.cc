/*
 * Runs readFileInfo and readLibraryDir on real files, folders, links and a FIFO made in a
 * temporary folder, and checks the sizes, times and kinds they report. The first test reads single
 * paths; the second reads a whole folder, then looks up each listed entry by its path, so the two
 * ways of reading cannot drift apart.
 */
#include "library/library_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/file_edits.h"
#include "support/linux_only.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::makeSymlink;
using testing::setModTime;

// Sizes, folder flags and whole-second times as the listing needs them, links followed.
TEST(ReadFileInfoTest, SizeTimeAndKindOfEachEntry) {
  testing::TempDir dir;
  std::string file = dir.write("a.mp4", std::string(1234, 'x'));
  // One nanosecond short of the next second: rounding to the nearest would give 1700000001.
  setModTime(file, 1700000000, 999999999);
  std::string early = dir.write("early.mp4", "y");
  setModTime(early, -2, 500000000);  // 1.5 s before the epoch rounds down to -2
  std::string folder = dir.mkdir("folder");
  setModTime(folder, 1600000000, 1);
  makeSymlink(file, dir.sub("link.mp4"));
  makeSymlink(folder, dir.sub("link-folder"));
  makeSymlink(dir.sub("gone"), dir.sub("dangling.mp4"));
  testing::makeFifo(dir.sub("fifo"));
  setModTime(dir.sub("fifo"), 1500000000, 0);

  struct Case {
    const char* rel;
    std::optional<FileInfo> want;
  } cases[] = {
      {"a.mp4", FileInfo{1234, 1700000000, false}},
      {"early.mp4", FileInfo{1, -2, false}},
      {"folder", FileInfo{0, 1600000000, true}},
      {"link.mp4", FileInfo{1234, 1700000000, false}},
      {"link-folder", FileInfo{0, 1600000000, true}},
      {"fifo", FileInfo{0, 1500000000, false}},  // neither a file nor a folder: no size
      {"dangling.mp4", std::nullopt},
      {"missing.mp4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = readFileInfo(dir.sub(c.rel));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion above has made sure they agree; the fields below
    // exist only past this point.
    if (!got) continue;
    EXPECT_EQ(got->Size, c.want->Size);
    EXPECT_EQ(got->ModUnix, c.want->ModUnix);
    EXPECT_EQ(got->IsDir, c.want->IsDir);
  }
}

TEST(ReadLibraryDirTest, HiddenEntriesLeftOutAndNamesSorted) {
  testing::TempDir dir;
  dir.write("b.mp4", "12");
  dir.write("A.mkv", "1");
  dir.write(".hidden.mp4", "1");
  dir.mkdir("$RECYCLE.BIN");
  dir.mkdir("sub");
  makeSymlink(dir.sub("gone"), dir.sub("c.mp4"));
  auto items = readLibraryDir(dir.path());
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].Name, "A.mkv");
  EXPECT_EQ((*items)[1].Name, "b.mp4");
  EXPECT_EQ((*items)[1].Info->Size, 2);
  EXPECT_EQ((*items)[2].Name, "c.mp4");
  // A dangling link is listed all the same, with no Info, so callers must test Info before reading
  // it.
  EXPECT_FALSE((*items)[2].Info.has_value());
  EXPECT_FALSE((*items)[2].IsDir);
  EXPECT_EQ((*items)[3].Name, "sub");
  EXPECT_TRUE((*items)[3].IsDir);
  for (const auto& item : *items) {  // the folder read and the one-path read agree
    EXPECT_EQ(item.Info, readFileInfo(dir.sub(item.Name))) << item.Name;
  }
  // A folder that cannot be found is an error, not an empty listing.
  EXPECT_FALSE(readLibraryDir(dir.sub("missing")).ok());
}

}  // namespace
}  // namespace kelloma
