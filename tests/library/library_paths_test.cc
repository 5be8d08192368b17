/*
 * Checks how a root's id and a raw path become an absolute path plus a clean relative one, and how
 * an id and a relative path join into a state key and split again. resolvePath finds roots in a
 * ConfigStore, so each of its tests calls apply first. Expected results sit in tables, most of
 * them run by expectResolved.
 */
#include "library/library_paths.h"

#include <gtest/gtest.h>

#include "config/config_store.h"

namespace kelloma {
namespace {

struct ResolveCase {
  const char* root;
  const char* raw;
  const char* abs;  // nullptr when an error is expected
  // The relative path when abs is set, otherwise the exact error message.
  const char* relOrError;
};

// Taking the array by reference keeps its length N, which the range loop needs. A failed ASSERT
// returns from this helper only: the remaining rows are skipped, but the calling test goes on.
template <size_t N>
void expectResolved(const ConfigStore& s, const ResolveCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = resolvePath(s, c.root, c.raw);
    if (c.abs == nullptr) {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().message(), c.relOrError) << c.raw;
    } else {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().message();
      EXPECT_EQ(r->abs, c.abs) << c.raw;
      EXPECT_EQ(r->rel, c.relOrError) << c.raw;
    }
  }
}

TEST(ResolvePathTest, Table) {
  ConfigStore s("");
  s.apply(false, "PC", {{"movies", "Movies", "/media/movies"}, {"top", "Top", "/"}}, std::nullopt,
          {});
  // Paths are cleaned before they are judged: "a\\b\\..\\c.mp4" becomes "a/c.mp4", while
  // "a/../../x" climbs out and is refused. A leading slash stands for the root itself, so "/../x"
  // stays inside as "x". A name that merely starts with two dots, such as "..x", is refused too.
  // The root is looked up first, hence "unknown root" for "nope" despite its bad path.
  const ResolveCase cases[] = {
      {"movies", "", "/media/movies", ""},
      {"movies", ".", "/media/movies", ""},
      {"movies", "/", "/media/movies", ""},
      {"movies", "\\", "/media/movies", ""},
      {"movies", "a/..", "/media/movies", ""},
      {"movies", "a\\b\\..\\c.mp4", "/media/movies/a/c.mp4", "a/c.mp4"},
      {"movies", "/sub/a.mp4", "/media/movies/sub/a.mp4", "sub/a.mp4"},
      {"movies", "sub//x/./y.mkv/", "/media/movies/sub/x/y.mkv", "sub/x/y.mkv"},
      {"movies", "/../x", "/media/movies/x", "x"},
      {"movies", "...", nullptr, "invalid path"},
      {"top", "etc/hosts", "/etc/hosts", "etc/hosts"},
      {"movies", "../x", nullptr, "invalid path"},
      {"movies", "a/../../x", nullptr, "invalid path"},
      {"movies", "..x", nullptr, "invalid path"},
      {"movies", "..", nullptr, "invalid path"},
      {"movies", "C:/Windows", nullptr, "invalid path"},
      {"movies", "c:\\Windows", nullptr, "invalid path"},
      {"movies", "//server/share", nullptr, "invalid path"},
      {"movies", "\\\\server\\share\\x", nullptr, "invalid path"},
      {"nope", "../x", nullptr, "unknown root"},
      {"", "", nullptr, "unknown root"},
  };
  expectResolved(s, cases);
  // The length of 10 keeps the zero byte in the string; without it the constructor would stop at
  // "a.mp4", a valid path.
  EXPECT_FALSE(resolvePath(s, "movies", std::string("a.mp4\0.txt", 10)).ok());
}

// On Windows "a.mp4:Zone.Identifier" names a stream inside a.mp4 (where it was downloaded from),
// never a file a listing shows; elsewhere ":" is a character like any other.
TEST(ResolvePathTest, ColonsNameStreamsOnWindows) {
  ConfigStore s("");
  s.apply(false, "PC", {{"movies", "Movies", "/media/movies"}}, std::nullopt, {});
  struct Case {
    const char* raw;
    bool windows;  // refused with Windows style
  } cases[] = {
      {"a.mp4:Zone.Identifier", true},
      {"a.mp4::$DATA", true},
      {"sub:x/a.mp4", true},
      {"C:x", true},
      {"Episode 1 - Part: One.mp4", true},
      {"a.mp4", false},
  };
  // The style is an argument, so both sets of rules are tested on whichever system runs this.
  for (const auto& c : cases) {
    auto windows = resolvePath(s, "movies", c.raw, PathStyle::Windows);
    EXPECT_EQ(windows.ok(), !c.windows) << c.raw;
    if (!windows.ok()) {
      EXPECT_EQ(windows.error().message(), "invalid path") << c.raw;
    }
    EXPECT_TRUE(resolvePath(s, "movies", c.raw, PathStyle::Posix).ok()) << c.raw;
  }
}

#ifdef _WIN32
// Roots as a Windows user types or picks them: backslashes, a trailing one, a whole drive.
TEST(ResolvePathTest, WindowsRoots) {
  ConfigStore s("");
  // A drive keeps its slash, since "C:" alone means the current folder on that drive; other roots
  // lose a trailing one.
  s.apply(false, "PC", {{"films", "Films", "D:\\media\\films\\"}, {"drive", "C", "C:\\"}},
          std::nullopt, {});
  const ResolveCase cases[] = {
      {"films", "", "D:/media/films", ""},
      {"films", "a\\b.mp4", "D:/media/films/a/b.mp4", "a/b.mp4"},
      {"films", "..\\x", nullptr, "invalid path"},
      {"films", "D:\\media\\films\\a.mp4", nullptr, "invalid path"},
      {"drive", "", "C:/", ""},
      {"drive", "Users\\x.mp4", "C:/Users/x.mp4", "Users/x.mp4"},
      {"drive", "\\..\\Users", "C:/Users", "Users"},
  };
  expectResolved(s, cases);
}
#endif

TEST(StateKeyTest, JoinAndSplit) {
  EXPECT_EQ(stateKey("movies", "Trip/part1.mkv"), "movies/Trip/part1.mkv");
  EXPECT_EQ(stateKey("movies", "\\Trip\\a.mp4"), "movies/Trip/a.mp4");
  // One leading slash is dropped and the other kept after the joining slash.
  EXPECT_EQ(stateKey("movies", "//a.mp4"), "movies//a.mp4");  // no cleaning here
  // The split falls at the first slash, so the rest may contain more of them.
  auto split = splitStateKey("movies/Trip/a.mp4");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "movies");
  EXPECT_EQ(split->second, "Trip/a.mp4");
  // Both halves must be non-empty.
  for (const char* bad : {"/a.mp4", "movies/", "movies", ""}) {
    EXPECT_FALSE(splitStateKey(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelloma
