#include "platform/temp_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/fs_path.h"
#include "support/linux_only.h"

namespace kelloma {
namespace {

// A generation's folder holds the audio of the user's videos: no other local user may look in,
// whatever the process's umask.
TEST(TempFilesTest, FoldersAreNewAndPrivate) {
  mode_t saved = ::umask(0);
  auto a = makeTempDir("kelloma-sub-");
  auto b = makeTempDir("kelloma-sub-");
  ::umask(saved);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    TempDirGuard guard(dir);
    EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("kelloma-sub-", 0), 0u) << dir;
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(dir))) << dir;
    if (auto bits = testing::permissionBits(dir)) {
      EXPECT_EQ(*bits, 0700u) << dir;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(*a));
  EXPECT_FALSE(std::filesystem::exists(*b));
}

// Whatever a folder came to hold goes with it: names Windows would trim, paths beyond its old
// limit, folders inside folders.
TEST(TempFilesTest, GuardsRemoveEveryEntryByItsExactName) {
  auto dir = makeTempDir("kelloma-sub-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string deep = *dir + "/deep";
  while (deep.size() < dir->size() + 300) deep += "/a_folder_with_a_long_name";
  {
    TempDirGuard guard(*dir);
    ASSERT_TRUE(createDirectories(deep).ok());
    for (const std::string& file :
         {*dir + "/film.", *dir + "/film ", *dir + "/film. .", deep + "/film.mp4", deep + "/x."}) {
      ASSERT_TRUE(writeFileAtomic(file, "bytes").ok()) << file;
    }
  }
  EXPECT_FALSE(readFileInfo(*dir)) << *dir;
}

}  // namespace
}  // namespace kelloma
