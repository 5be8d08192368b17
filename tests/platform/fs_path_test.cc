#include "platform/fs_path.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// UTF-8 names reach the file system unchanged, whatever the system's narrow code page.
TEST(FsPathTest, Utf8NamesRoundTripAndNameRealFiles) {
  testing::TempDir dir;
  for (const char* name : {"plain.mp4", "视频 收藏.mkv", "Ünïcödé — ½.srt", "🎬.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pathText(fsPath(name)), name);
    std::string path = dir.write(name, "x");
    EXPECT_TRUE(std::filesystem::exists(fsPath(path)));
    EXPECT_EQ(pathText(fsPath(path).filename()), name);
  }
}

// Text from a request may hold bytes that are no UTF-8 (an overlong "." among them). Making a
// path of it must not throw where paths are UTF-16: it names no file, and the lookup says so.
TEST(FsPathTest, BytesThatAreNoUtf8NameNoFileAndNeverThrow) {
  testing::TempDir dir;
  for (const char* text : {"\xC0\xAE\xC0\xAE/secret.srt", "a\xFF.mp4", "\xE6\x96"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    std::filesystem::path path;
    ASSERT_NO_THROW(path = fsPath(dir.path() + "/" + text));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(path, ec));
    EXPECT_TRUE(isValidUtf8(pathText(path)) || pathText(path) == dir.path() + "/" + text);
  }
}

}  // namespace
}  // namespace kelloma
