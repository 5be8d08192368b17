/*
 * Pins how paths are cleaned, classified, split and joined under POSIX and Windows rules. The
 * style is an explicit argument, so both sets of rules are tested on either platform. Windows
 * results use forward slashes.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

constexpr PathStyle P = PathStyle::Posix;
constexpr PathStyle W = PathStyle::Windows;

// Names the style in failure messages, since the same input can appear under both styles.
const char* styleName(PathStyle s) { return s == P ? "posix" : "windows"; }

// A .. at a root is dropped, so /../x gives /x, but a relative path keeps what it cannot resolve:
// in a/../../x the first .. removes a and the second stays, giving ../x. On Windows the root may
// be a drive or a network share, and C:x without a slash is relative to the drive's current
// folder, so its .. stays too.
TEST(PathsTest, CleanPathTable) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      {P, "", "."},
      {P, "/a//b/./c/", "/a/b/c"},
      {P, "/../x", "/x"},
      {P, "a/../../x", "../x"},
      {P, "C:\\x\\..\\y", "C:\\x\\..\\y"},  // a backslash is a name character here
      {P, "//nas/v/x", "/nas/v/x"},
      {W, "", "."},
      {W, "a\\..\\..\\x", "../x"},
      {W, "D:\\Films\\", "D:/Films"},
      {W, "D:/Films/", "D:/Films"},
      {W, "d:\\films", "d:/films"},
      {W, "C:\\", "C:/"},
      {W, "C:/", "C:/"},
      {W, "C:\\a\\..\\..\\b", "C:/b"},
      {W, "C:\\..", "C:/"},
      {W, "C:", "C:"},
      {W, "C:x\\..\\..", "C:.."},
      {W, "\\\\nas\\videos\\", "//nas/videos"},
      {W, "\\\\nas\\videos\\..\\..\\x", "//nas/videos/x"},
      {W, "//nas/videos/a//b", "//nas/videos/a/b"},
      {W, "\\\\nas", "/nas"},  // no share named: not a network location
      {W, "\\x\\.\\y", "/x/y"},
      {W, "/home/u/.local/share", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.out) << styleName(c.style) << " " << c.in;
  }
}

// On Windows a path is absolute only with a drive letter and a slash, or with a share. A leading
// slash alone still depends on the current drive, and D:m.bin on that drive's current folder.
TEST(PathsTest, AbsoluteTable) {
  struct Case {
    PathStyle style;
    const char* in;
    bool absolute;
  } cases[] = {
      {P, "/models/m.bin", true},
      {P, "m.bin", false},
      {P, "D:/m.bin", false},
      {P, "", false},
      {W, "D:/models/m.bin", true},
      {W, "D:\\models\\m.bin", true},
      {W, "z:\\", true},
      {W, "\\\\nas\\share\\m.bin", true},
      {W, "//nas/share", true},
      {W, "D:m.bin", false},
      {W, "D:", false},
      {W, "\\models\\m.bin", false},
      {W, "/models/m.bin", false},
      {W, "m.bin", false},
      {W, "1:/x", false},
      {W, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.in, c.style), c.absolute) << styleName(c.style) << " " << c.in;
  }
}

// A root is its own folder and has the base name /, for a drive and a share alike; a bare name
// lies in the folder "." instead.
TEST(PathsTest, ElementsTable) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {P, "/a/b.mp4", "b.mp4", "/a"},
      {P, "/", "/", "/"},
      {P, "b.mp4", "b.mp4", "."},
      {P, "a\\b.mp4", "a\\b.mp4", "."},
      {W, "D:\\engines\\whisper-cli.exe", "whisper-cli.exe", "D:/engines"},
      {W, "D:/x", "x", "D:/"},
      {W, "C:\\", "/", "C:/"},
      {W, "C:x", "x", "C:"},
      {W, "\\\\nas\\videos", "/", "//nas/videos"},
      {W, "\\\\nas\\videos\\Film", "Film", "//nas/videos"},
      {W, "a\\b.mp4", "b.mp4", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in, c.style), c.base) << styleName(c.style) << " " << c.in;
    EXPECT_EQ(dirName(c.in, c.style), c.dir) << styleName(c.style) << " " << c.in;
  }
  EXPECT_EQ(joinPath("D:\\models\\", "sub\\m.bin", W), "D:/models/sub/m.bin");
  // The share //nas/v is the root here, so .. cannot climb out of it.
  EXPECT_EQ(joinPath("//nas/v", "../x", W), "//nas/v/x");
  EXPECT_EQ(joinPath("/a", "../x", P), "/x");
  // Joined onto a root, a path must not turn into a network location.
  EXPECT_EQ(joinPath("/", "etc/hosts", W), "/etc/hosts");
  // Plain concatenation would give \\nas\share, a network location; the result must keep a single
  // leading slash.
  EXPECT_EQ(joinPath("\\", "\\nas\\share", W), "/nas/share");
  EXPECT_EQ(joinPath("C:/", "x", W), "C:/x");
  EXPECT_EQ(joinPath("/", "//x", P), "/x");
}

}  // namespace
}  // namespace kelloma
