/*
 * Checks how library folders get their IDs and how ConfigStore adds, refuses, removes and saves
 * them. The RootID tests cover the two steps of naming: rootIDBase turns a label into a plain
 * base, and uniqueRootID makes that base differ from the IDs already in use. The RootsTest fixture
 * runs the whole path through the store, from a typed folder and label to a cleaned entry in
 * memory and in the file. Real directories are made under a temporary folder, because addRoot
 * refuses a path that does not exist.
 */
#include "config/roots.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/config_store.h"
#include "config/network_sources.h"
#include "platform/file_io.h"
#include "support/temp_dir.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

TEST(RootID, FromLabel) {
  // Letters are lower-cased, runs of blanks, hyphens and underscores become one underscore, and
  // other characters outside ASCII letters and digits are dropped. Underscores at the ends go
  // before the reserved words all, local and recent are checked, so "recent_" is refused as well.
  // A reserved or empty result becomes "folder". In "Ünïcode 2" both accented letters vanish,
  // which leaves "ncode_2".
  const std::pair<const char*, const char*> cases[] = {
      {"My Videos", "my_videos"},
      {"  --Hello__World--  ", "hello_world"},
      {"电影", "folder"},
      {"All", "folder"},
      {"Local", "folder"},
      {"RECENT", "folder"},
      {"recent_", "folder"},
      {"all2", "all2"},
      {"4K HDR", "4k_hdr"},
      {"a.b", "ab"},
      {"C:\\", "c"},
      {"a - b", "a_b"},
      {"Ünïcode 2", "ncode_2"},
      {"电影 2024", "2024"},
      {"", "folder"},
      {"_-_ ", "folder"},
      {"\u212Aids", "kids"},  // the Kelvin sign lower-cases to an ASCII k
  };
  for (const auto& [label, id] : cases) EXPECT_EQ(rootIDBase(label), id) << label;
}

// Builds entries that differ by ID; the folders under /x are just text and are not created.
std::vector<RootDef> rootsWithIDs(const std::vector<std::string>& ids) {
  std::vector<RootDef> roots;
  for (const auto& id : ids) roots.push_back({id, id, "/x/" + id, 0});
  return roots;
}

TEST(RootID, AvoidsTakenIDs) {
  EXPECT_EQ(uniqueRootID("movies", rootsWithIDs({"tv"}), 1700000000), "movies");
  EXPECT_EQ(uniqueRootID("movies", rootsWithIDs({"movies"}), 1700000000), "movies_2");
  EXPECT_EQ(uniqueRootID("movies", rootsWithIDs({"movies", "movies_2"}), 1700000000), "movies_3");
  // The lowest free number from 2 upwards is used, so a gap left by a removed folder is filled
  // again.
  EXPECT_EQ(uniqueRootID("movies", rootsWithIDs({"movies", "movies_3"}), 1700000000), "movies_2");

  std::vector<std::string> ids{"movies"};
  // Takes the bare name and the suffixes 2 to 999, which uses up the numbered range. The ID then
  // falls back to "folder_" and the time passed in, and that number is raised by one while it is
  // taken.
  for (int n = 2; n <= 999; ++n) ids.push_back(fmt::format("movies_{}", n));
  auto full = rootsWithIDs(ids);
  EXPECT_EQ(uniqueRootID("movies", full, 1700000000), "folder_1700000000");
  full.push_back({"folder_1700000000", "x", "/x", 0});
  EXPECT_EQ(uniqueRootID("movies", full, 1700000000), "folder_1700000001");
}

class RootsTest : public ::testing::Test {
 protected:
  // Gives the store an empty record to start from. This touches memory alone:
  // RefusedChangesChangeAndWriteNothing depends on apply leaving no file behind.
  void SetUp() override { s.apply(false, "PC", {}, std::nullopt, {}); }

  std::string configFile() const { return s.configPath(); }
  // Reads the file afresh instead of asking the store, so a change that was never saved shows up
  // as a wrong count. The protector needs the store's own data directory to decode the file.
  std::vector<FolderConfig> savedRoots() const {
    auto text = readFile(configFile());
    if (!text) return {};
    auto cfg = decodeServerConfig(*text, SecretProtector(s.dataDir()));
    return cfg ? cfg->Roots : std::vector<FolderConfig>{};
  }
  testing::TempDir tmp;
  ConfigStore s{tmp.mkdir("data")};
};

// Every refused change of the folders and network sources leaves the record
// and the stored file as they were.
TEST_F(RootsTest, RefusedChangesChangeAndWriteNothing) {
  std::string kept = tmp.mkdir("m");
  NetworkSource nas;
  nas.ID = "net_smb_1";
  nas.Kind = "smb";
  nas.Host = "nas";
  // Puts one folder and one source in memory, so that a refused change has something it could
  // damage.
  s.apply(false, "PC", {{"movies", "Movies", kept}}, std::nullopt, {nas});
  std::string file = tmp.write("lib/file.mp4", "x");
  auto addRoot = [&](std::string dir) {
    // The path is captured by copy because the parameter is gone by the time the table runs the
    // change; the fixture outlives the call and can be captured by reference.
    return [&, dir] {
      auto r = s.addRoot("Label", dir);
      return r ? std::string("added") : r.error().message();
    };
  };
  auto removeRoot = [&](std::string id) {
    return [&, id] { return s.removeRoot(id) ? "removed" : "refused"; };
  };
  auto removeSource = [&](std::string id) {
    return [&, id] { return s.removeNetworkSource(id) ? "removed" : "refused"; };
  };
  NetworkSource ftp;
  ftp.Kind = "ftp";
  ftp.Host = "nas";
  // Building the table runs none of the changes; each closure runs in the loop below. IDs are
  // compared exactly, so another case or a leading blank is an unknown ID, unlike directories,
  // which are compared without regard to case.
  const struct {
    const char* name;
    std::function<std::string()> change;
    std::string outcome;
  } cases[] = {
      {"empty folder", addRoot(""), "目录路径不能为空"},
      {"blank folder", addRoot("  \t "), "目录路径不能为空"},
      {"dot", addRoot("."), "目录路径不能为空"},
      {"dot slash", addRoot("./"), "目录路径不能为空"},
      {"missing folder", addRoot(tmp.sub("missing")), "目录不存在或无法访问"},
      {"a file", addRoot(file), "目录不存在或无法访问"},
      {"unknown root", removeRoot("nope"), "refused"},
      {"root id in another case", removeRoot("Movies"), "refused"},
      {"root id with a blank", removeRoot(" movies"), "refused"},
      {"empty root id", removeRoot(""), "refused"},
      {"unsupported protocol",
       [&] {
         auto r = s.addNetworkSource(ftp);
         return r ? std::string("added") : r.error().message();
       },
       "unsupported protocol: ftp"},
      {"unknown source", removeSource("net_smb_2"), "refused"},
      {"source id in another case", removeSource("NET_SMB_1"), "refused"},
      {"source id with a blank", removeSource(" net_smb_1"), "refused"},
      {"empty source id", removeSource(""), "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.change(), c.outcome) << c.name;
  auto roots = s.snapshotRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Dir, kept);
  auto sources = s.snapshotNetworkSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].ID, "net_smb_1");
  // The file must not exist at all: neither apply nor a refused change may create it.
  EXPECT_FALSE(readFile(configFile()));
}

TEST_F(RootsTest, AddsCleanedDirectoryWithDerivedLabel) {
  std::string films = tmp.mkdir("lib/Films");
  // The blank label counts as none, so the last element of the cleaned path is used. Cleaning
  // strips the outer blanks, the "./" and the trailing slash, which leaves the path that mkdir
  // returned.
  auto r = s.addRoot("   ", "  " + tmp.sub("lib/./Films/") + "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "films");
  EXPECT_EQ(r->Label, "Films");
  EXPECT_EQ(r->Dir, films);
  EXPECT_EQ(r->VideoCount, 0);

  ASSERT_TRUE(s.getRoot("films"));
  EXPECT_EQ(s.getRoot("films")->Dir, films);
  auto saved = savedRoots();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ID, "films");
  EXPECT_EQ(saved[0].Dir, films);
}

TEST_F(RootsTest, GivenLabelIsTrimmedAndNamesTheID) {
  // The label is trimmed before the ID is derived from it, but keeps its own capitals and inner
  // blank.
  auto r = s.addRoot("  My Videos ", tmp.mkdir("v"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Label, "My Videos");
  EXPECT_EQ(r->ID, "my_videos");
}

TEST_F(RootsTest, UnicodeBlanksAroundLabelsAndDirectoriesAreTrimmed) {
  struct Case {
    const char* label;
    const char* folder;
    const char* wantLabel;
    const char* wantID;
  } cases[] = {
      {"\u3000\u3000", "Films", "Films", "films"},  // a label of full-width blanks is no label
      {"\u00a0映画\u3000", "cjk", "映画", "folder"},
      {"\u2003Été 2024\u2003", "accented", "Été 2024", "t_2024"},
      {"\uff2d\uff59\u3000\uff36", "wide", "\uff2d\uff59\u3000\uff36", "folder"},
  };
  for (const auto& c : cases) {
    std::string dir = tmp.mkdir(std::string("u/") + c.folder);
    auto r = s.addRoot(c.label, "\u3000" + dir + "\u00a0");
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->Label, c.wantLabel);
    // Just the start is compared, because two labels here reduce to "folder" in the same store and
    // the later one gets a number added. "Été 2024" loses both accented letters and gives
    // "t_2024".
    EXPECT_EQ(r->ID.substr(0, std::string(c.wantID).size()), c.wantID) << c.label;
    EXPECT_EQ(r->Dir, dir);
  }
  auto blank = s.addRoot("x", "\u3000\u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "目录路径不能为空");
}

TEST_F(RootsTest, FileSystemRootIsNamedByItsPath) {
  // The root has no last path element to serve as a label, so the path itself is used. A slash
  // leaves nothing for the ID, hence "folder".
  auto r = s.addRoot("", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Label, "/");
  EXPECT_EQ(r->ID, "folder");
}

TEST_F(RootsTest, SameLabelGetsNumberedIDs) {
  ASSERT_TRUE(s.addRoot("movies", tmp.mkdir("a")));
  auto second = s.addRoot("Movies", tmp.mkdir("b"));
  auto third = s.addRoot("MOVIES", tmp.mkdir("c"));
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->ID, "movies_2");
  EXPECT_EQ(third->ID, "movies_3");
  // Takes a label rather than a finished base: "Movies!" reduces to "movies", and with the bare
  // name, 2 and 3 in use, 4 is next.
  EXPECT_EQ(s.makeUniqueRootID("Movies!"), "movies_4");
}

TEST_F(RootsTest, DuplicateDirectoryIsRefusedIgnoringCase) {
  std::string films = tmp.mkdir("lib/Films");
  // On a case-sensitive file system this is a second, real directory. The refusal below therefore
  // comes from comparing the paths and not from a folder that cannot be found.
  tmp.mkdir("lib/films");
  ASSERT_TRUE(s.addRoot("", films));
  for (const std::string& dir :
       {films, films + "/", tmp.sub("lib/films"), tmp.sub("lib//films/.")}) {
    auto r = s.addRoot("Other", dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().message(), "该目录已经在媒体库中");
  }
  EXPECT_EQ(s.snapshotRoots().size(), 1u);
}

#ifdef _WIN32
// Folders typed or picked on Windows come with backslashes, often with a trailing one; they are
// the same folders as their forward-slash forms, and a drive root is named by its path.
TEST_F(RootsTest, WindowsFoldersWithBackslashes) {
  std::string films = tmp.mkdir("lib/Films");
  std::string slashes = films, backslashes = films;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  auto r = s.addRoot("", backslashes + "\\");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Label, "Films");
  // Directories are stored with forward slashes, which lets one comparison cover both ways of
  // typing them.
  EXPECT_EQ(r->Dir, slashes);
  for (const std::string& dir : {slashes, slashes + "/", backslashes + "\\.\\", foldCase(films)}) {
    auto again = s.addRoot("Other", dir);
    ASSERT_FALSE(again) << dir;
    EXPECT_EQ(again.error().message(), "该目录已经在媒体库中");
  }
  // The drive's trailing slash stays, since it is part of the root's path. The ID loses the colon
  // and the slash and becomes "c".
  auto drive = s.addRoot("", "C:\\");
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_EQ(drive->Label, "C:/");
  EXPECT_EQ(drive->ID, "c");
}
#endif

TEST_F(RootsTest, DuplicateDirectoryIsRefusedIgnoringCaseBeyondASCII) {
  // Each pair differs by case alone, in accented Latin, Cyrillic and full-width letters. Folding
  // ASCII letters alone would let the second folder of a pair in and raise the final count above
  // 3.
  const std::pair<const char*, const char*> folders[] = {
      {"Été", "ÉTÉ"}, {"Фильмы", "фильмы"}, {"\uff21\uff22", "\uff41\uff42"}};
  for (const auto& [first, second] : folders) {
    ASSERT_TRUE(s.addRoot("", tmp.mkdir(std::string("w/") + first))) << first;
    auto r = s.addRoot("", tmp.mkdir(std::string("w/") + second));
    ASSERT_FALSE(r) << second;
    EXPECT_EQ(r.error().message(), "该目录已经在媒体库中");
  }
  EXPECT_EQ(s.snapshotRoots().size(), 3u);
}

TEST_F(RootsTest, ConcurrentAdditionsNeverShareAnIDOrADirectory) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  std::vector<std::string> dirs;
  // Each addition gets a folder of its own, so none may be refused as a duplicate. Thread t uses
  // the indexes from t * 4 to t * 4 + 3, and the last thread ends at 31.
  for (int i = 0; i < kThreads * kPerThread; ++i) dirs.push_back(tmp.mkdir(fmt::format("d{}", i)));
  std::string shared = tmp.mkdir("shared");

  std::atomic<int> sharedAdded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(s.addRoot("Movies", dirs[t * kPerThread + i]));
      }
      // All threads race for this one folder. Exactly one may win, which holds only if the
      // duplicate check and the insertion happen as one step.
      if (s.addRoot("Shared", shared)) ++sharedAdded;
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(sharedAdded.load(), 1);
  auto roots = s.snapshotRoots();
  std::set<std::string> ids;
  for (const auto& r : roots) ids.insert(r.ID);
  // 8 threads with 4 folders each give 32, and the shared folder makes 33.
  EXPECT_EQ(roots.size(), size_t(kThreads * kPerThread + 1));
  EXPECT_EQ(ids.size(), roots.size());
  EXPECT_EQ(savedRoots().size(), roots.size()) << "the file lost an addition";
}

TEST_F(RootsTest, RemovalKeepsOrder) {
  auto a = s.addRoot("A", tmp.mkdir("a"));
  auto b = s.addRoot("B", tmp.mkdir("b"));
  auto c = s.addRoot("C", tmp.mkdir("c"));
  ASSERT_TRUE(a && b && c);

  // The ID is known beforehand, as the label "B" lower-cases to "b".
  auto removed = s.removeRoot("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Label, "B");
  auto roots = s.snapshotRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].ID, "a");
  EXPECT_EQ(roots[1].ID, "c");
  EXPECT_FALSE(s.getRoot("b"));
  EXPECT_EQ(savedRoots().size(), 2u);

  // Emptying the list must reach the file too, or the removed folders would return with the next
  // load.
  EXPECT_TRUE(s.removeRoot("a"));
  EXPECT_TRUE(s.removeRoot("c"));
  EXPECT_TRUE(s.snapshotRoots().empty());
  EXPECT_TRUE(savedRoots().empty());
}

}  // namespace
}  // namespace kelloma
