// The library's index against walks of the disk: after each change to a real tree, once the
// index has taken it in, every count and listing it answers is byte for byte what the walk gives;
// and every way notices get lost ends with the index fresh again, never silently stale.
#include "library/library_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "api/entry_json.h"
#include "library/listing.h"
#include "library/media_cache.h"
#include "platform/fs_path.h"
#include "support/file_edits.h"
#include "support/forced_file_ids.h"
#include "support/linux_only.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = LibraryIndex::RootState;

// Polls cond until it holds or two minutes pass (a loaded machine reads folders slowly).
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string textOf(const std::vector<Entry>& entries) {
  std::string text;
  JSONWriter out(text);
  writeEntriesJSON(out, entries);
  return text;
}

LibraryIndex::Options quick() {
  LibraryIndex::Options o;
  o.Settle = 100ms;
  o.SettleAtMost = 1s;
  o.PollEvery = 300ms;
  return o;
}

class LibraryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots = {{"r1", "One", tmp.mkdir("lib/one")}, {"r2", "Two", tmp.mkdir("lib/two")}};
  }

  void startIndex(LibraryIndex::Options options = quick()) {
    index = std::make_unique<LibraryIndex>(options);
    for (const auto& r : roots) index->refresh(r, roots, {});
  }

  std::string file(const std::string& rel, size_t size = 1) {
    return tmp.write("lib/" + rel, std::string(size, 'v'));
  }

  // Every reply the index serves, for every folder a walk of the disk reaches: the counts, each
  // folder's listing, each root's flat list and "all".
  std::string replies(LibraryIndex* idx) {
    ListingContext lib{cache, nullptr, idx};
    std::string text;
    std::vector<Entry> all;
    for (const auto& r : roots) {
      text += r.ID + " count " + std::to_string(countRootVideos(idx, r)) + "\n";
      std::vector<std::string> rels;
      walkLibrary(r.Dir, "", [&](const WalkFolder& f) {
        rels.push_back(f.Rel);
        return true;
      });
      for (const auto& rel : rels) {
        auto listed = listFolder(lib, r.ID, rel, rel.empty() ? r.Dir : r.Dir + "/" + rel);
        text += "\n" + r.ID + "/" + rel + ": ";
        if (listed) text += textOf(*listed);
      }
      std::vector<Entry> flat;
      collectFlatVideos(lib, r.ID, "", r.Dir, flat);
      text += "\nflat: " + textOf(flat);
      collectFlatVideos(lib, r.ID, "", r.Dir, all);
    }
    sortNewestFirst(all);
    return text + "\nall: " + textOf(all);
  }

  // Whether the index holds every root complete and answers as the disk does.
  bool answersAsTheDisk() {
    for (const auto& r : roots) {
      if (!index->countVideos(r.ID, r.Dir)) return false;
    }
    return replies(index.get()) == replies(nullptr);
  }

  int64_t indexedCount(const RootDef& r) { return index->countVideos(r.ID, r.Dir).value_or(-1); }

  testing::TempDir tmp;
  MediaTools tools;  // no ffprobe: entries carry what the disk and the state cache say
  MediaCache cache{tmp.mkdir("data"), tools};
  std::vector<RootDef> roots;
  std::unique_ptr<LibraryIndex> index;
};

TEST_F(LibraryIndexTest, AnswersAsTheDiskAfterEveryKindOfChange) {
  file("one/loose.mp4");
  file("one/Film/Film part1.mkv");
  file("one/Film/Film part2.mkv");
  file("one/deep/a/b/c/clip.mp4");
  file("one/deep/a/other.webm");
  file("one/notes/readme.txt");
  file("one/moving/m1.mp4");
  file("one/moving/m2.mp4");
  file("two/t.mp4");
  file("two/Show/e1.mp4");
  file("two/Show/e2.mp4");
  startIndex();
  ASSERT_TRUE(eventually([&] { return answersAsTheDisk(); })) << replies(index.get());
  ASSERT_EQ(index->state("r1", roots[0].Dir), State::Watching);

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"file added deep", [&] { file("one/deep/a/b/c/new.mp4"); }},
      {"file removed", [&] { fs::remove(fsPath(tmp.sub("lib/one/loose.mp4"))); }},
      {"file renamed",
       [&] {
         fs::rename(fsPath(tmp.sub("lib/one/deep/a/other.webm")),
                    fsPath(tmp.sub("lib/one/deep/a/renamed.webm")));
       }},
      {"file grown", [&] { testing::writeAt(tmp.sub("lib/two/t.mp4"), 4096, "more"); }},
      {"folder added",
       [&] {
         file("one/added/x/y.mp4");
         file("one/added/z.mkv");
       }},
      {"folder removed", [&] { fs::remove_all(fsPath(tmp.sub("lib/one/added"))); }},
      {"folder renamed",
       [&] { fs::rename(fsPath(tmp.sub("lib/one/deep/a")), fsPath(tmp.sub("lib/one/deep/A2"))); }},
      {"folder moved to the other root",
       [&] { fs::rename(fsPath(tmp.sub("lib/one/moving")), fsPath(tmp.sub("lib/two/moved"))); }},
      {"link cycle", [&] { testing::makeSymlink("../..", tmp.sub("lib/one/deep/A2/up")); }},
      {"link to the other root's folder",
       [&] { testing::makeSymlink(tmp.sub("lib/two/Show"), tmp.sub("lib/one/show-link")); }},
      {"unreadable folder",
       [&] { fs::permissions(fsPath(tmp.sub("lib/one/deep/A2/b")), fs::perms::none); }},
      {"readable again",
       [&] { fs::permissions(fsPath(tmp.sub("lib/one/deep/A2/b")), fs::perms::owner_all); }},
      {"multi-part folder gains a part", [&] { file("one/Film/Film part3.mkv"); }},
      {"part that breaks the film", [&] { file("one/Film/Trailer.mp4"); }},
      {"hidden names",
       [&] {
         file("one/.hidden.mp4");
         file("one/$RECYCLE.BIN/gone.mp4");
         file("one/Film/.thumbs/t.mp4");
       }},
      {"empty folder made, then filled",
       [&] {
         tmp.mkdir("lib/two/later");
         file("two/later/l.mp4");
       }},
  };
  for (const auto& c : cases) {
    c.change();
    // The counts first: they read the index alone, so only notices can bring them up to date
    // (a listing hands the index the folder it reads).
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : roots) {
        if (indexedCount(r) != countVideosRecursive(r.Dir)) return false;
      }
      return true;
    })) << c.what;
    EXPECT_TRUE(eventually([&] { return answersAsTheDisk(); }))
        << c.what << "\nindex:\n"
        << replies(index.get()) << "\ndisk:\n"
        << replies(nullptr);
    EXPECT_EQ(index->state("r1", roots[0].Dir), State::Watching) << c.what;
  }
}

// Where the file system keeps no file ids every folder reports the same index: each is still a
// folder of its own, in the counts, the listings and the flat list, from the disk and the index.
TEST_F(LibraryIndexTest, FoldersWithoutFileIdsAreToldApartByTheirPaths) {
  file("one/a.mp4");
  file("one/Film/Film part1.mkv");
  file("one/Film/Film part2.mkv");
  file("one/deep/b.mp4");
  file("one/deep/c.mp4");
  file("one/deep/er/d.mp4");
  file("one/deep/er/e.mp4");
  const std::vector<std::string> videos = {
      "Film/Film part1.mkv", "Film/Film part2.mkv", "a.mp4",        "deep/b.mp4",
      "deep/c.mp4",          "deep/er/d.mp4",       "deep/er/e.mp4"};
  for (uint64_t forced : {uint64_t{0}, ~uint64_t{0}}) {
    SCOPED_TRACE(forced);
    testing::ForcedFileIds ids(forced);
    startIndex();
    for (LibraryIndex* idx : {static_cast<LibraryIndex*>(nullptr), index.get()}) {
      SCOPED_TRACE(idx == nullptr ? "disk" : "index");
      ListingContext lib{cache, nullptr, idx};
      // Each leaf folder counts once: the film in two parts and the two videos of "er".
      EXPECT_EQ(countRootVideos(idx, roots[0]), 5);
      std::vector<Entry> flat;
      collectFlatVideos(lib, "r1", "", roots[0].Dir, flat);
      std::vector<std::string> rels;
      for (const Entry& e : flat) {
        if (e.PartPaths.empty()) rels.push_back(e.RelPath);
        rels.insert(rels.end(), e.PartPaths.begin(), e.PartPaths.end());
      }
      std::sort(rels.begin(), rels.end());
      EXPECT_EQ(rels, videos);
      auto listed = listFolder(lib, "r1", "", roots[0].Dir);
      ASSERT_TRUE(listed);
      std::map<std::string, int64_t> folders;
      for (const Entry& e : *listed) {
        if (e.IsDir) folders[e.Name] = e.VideoCount;
      }
      EXPECT_EQ(folders, (std::map<std::string, int64_t>{{"deep", 3}}));
    }
    EXPECT_TRUE(answersAsTheDisk()) << replies(index.get());
  }
}

// What a watch of a whole tree under Wine reports too: changes directly in the watched folder.
TEST_F(LibraryIndexTest, ChangesInTheRootFolderAreCountedWithinSeconds) {
  file("one/a.mp4");
  startIndex();
  ASSERT_EQ(indexedCount(roots[0]), 1);
  file("one/b.mp4");
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 2; }));
  fs::remove(fsPath(tmp.sub("lib/one/a.mp4")));
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 1; }));
  fs::rename(fsPath(tmp.sub("lib/one/b.mp4")), fsPath(tmp.sub("lib/one/c.txt")));
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 0; }));
  EXPECT_EQ(index->state("r1", roots[0].Dir), State::Watching);
  EXPECT_TRUE(answersAsTheDisk());
}

TEST_F(LibraryIndexTest, ListingReadTeachesTheIndexItsFolderAtOnce) {
  file("one/a.mp4");
  // Notices come far too late to matter: only the listing's own read can make the index fresh.
  auto options = quick();
  options.Settle = 1h;
  options.SettleAtMost = 1h;
  startIndex(options);
  ASSERT_EQ(indexedCount(roots[0]), 1);
  file("one/b.mp4");
  ListingContext lib{cache, nullptr, index.get()};
  ASSERT_TRUE(listFolder(lib, "r1", "", roots[0].Dir));
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 2; }));
}

TEST_F(LibraryIndexTest, LostNoticesRebuildTheRoot) {
  file("one/a.mp4");
  auto options = quick();
  options.Settle = 1h;  // no change is taken in from notices
  options.SettleAtMost = 1h;
  startIndex(options);
  ASSERT_EQ(indexedCount(roots[0]), 1);
  file("one/sub/b.mp4");
  file("two/c.mp4");
  const uint64_t builds = index->buildsForTesting();
  index->loseNoticesForTesting();
  EXPECT_TRUE(eventually([&] {
    return indexedCount(roots[0]) == 2 && indexedCount(roots[1]) == 1 &&
           index->state("r1", roots[0].Dir) == State::Watching;
  }));
  EXPECT_EQ(index->buildsForTesting(), builds + 2);  // both roots walked again, once each
}

TEST_F(LibraryIndexTest, ABurstBeyondTheLimitRereadsTheRoot) {
  for (int i = 0; i < 8; ++i) file("one/f" + std::to_string(i) + "/first.mp4");
  auto options = quick();
  options.BurstFolders = 3;
  options.Settle = 2s;  // the eight changes fall into one settle time
  startIndex(options);
  ASSERT_EQ(indexedCount(roots[0]), 8);
  const uint64_t builds = index->buildsForTesting();
  // Each film folder gains a clip and becomes a folder of two: eight dirty folders, beyond the
  // limit of three.
  for (int i = 0; i < 8; ++i) file("one/f" + std::to_string(i) + "/second.mp4");
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 16; }));
  EXPECT_EQ(index->buildsForTesting(), builds + 1);
  EXPECT_EQ(index->state("r1", roots[0].Dir), State::Watching);
  EXPECT_TRUE(answersAsTheDisk());
}

TEST_F(LibraryIndexTest, TheWatchLimitFallsBackToPolling) {
  for (int i = 0; i < 6; ++i) file("one/f" + std::to_string(i) + "/v.mp4");
  auto options = quick();
  // One watch a folder: the fourth folder finds the limit; one watch a tree: the first does.
  options.WatchLimit = FolderWatcher::kWatchesTrees ? 0 : 3;
  startIndex(options);
  EXPECT_EQ(index->state("r1", roots[0].Dir), State::PollingLimit);
  EXPECT_EQ(LibraryIndex::stateText(State::PollingLimit),
            std::string("polling: watch limit reached"));
  ASSERT_EQ(indexedCount(roots[0]), 6);
  // A polled folder is re-read when its time changed, or when it lies in the current second.
  file("one/f5/w.mp4");
  fs::remove_all(fsPath(tmp.sub("lib/one/f0")));
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 6 && answersAsTheDisk(); }));
}

TEST_F(LibraryIndexTest, NetworkDrivesArePolled) {
  file("one/a.mp4");
  auto options = quick();
  options.PollEverything = true;
  startIndex(options);
  EXPECT_EQ(index->state("r1", roots[0].Dir), State::PollingNetwork);
  EXPECT_EQ(LibraryIndex::stateText(State::PollingNetwork), std::string("polling: network drive"));
  file("one/deep/er/b.mp4");
  EXPECT_TRUE(eventually([&] { return indexedCount(roots[0]) == 2 && answersAsTheDisk(); }));
  // A file that grows changes no folder's time: the slow pass over every folder finds it.
  testing::writeAt(tmp.sub("lib/one/a.mp4"), 1 << 20, "x");
  EXPECT_TRUE(eventually([&] { return answersAsTheDisk(); }));
}

TEST_F(LibraryIndexTest, ARemovedRootIsStaleUntilItReturns) {
  file("one/a.mp4");
  startIndex();
  ASSERT_EQ(indexedCount(roots[0]), 1);
  fs::remove_all(fsPath(roots[0].Dir));
  EXPECT_TRUE(eventually([&] { return index->state("r1", roots[0].Dir) == State::Rebuilding; }));
  EXPECT_EQ(countRootVideos(index.get(), roots[0]), 0);  // the walk's answer meanwhile
  file("one/x/b.mp4");
  file("one/c.mp4");
  EXPECT_TRUE(eventually([&] {
    return indexedCount(roots[0]) == 2 && index->state("r1", roots[0].Dir) == State::Watching;
  }));
  EXPECT_TRUE(answersAsTheDisk());
}

// A watch may never end when its folder goes (a drive pulled out): the root's own look-up once a
// poll interval finds it gone, and closing the watch lets the folder go.
TEST_F(LibraryIndexTest, ARootGoneWithoutANoticeIsFoundByItsCheck) {
  file("one/a.mp4");
  LibraryIndex::Options deaf = quick();
  deaf.DeafToNotices = true;
  startIndex(deaf);
  ASSERT_EQ(indexedCount(roots[0]), 1);
  ASSERT_EQ(index->state("r1", roots[0].Dir), State::Watching);
  fs::remove_all(fsPath(roots[0].Dir));
  EXPECT_TRUE(eventually([&] { return index->state("r1", roots[0].Dir) == State::Rebuilding; }));
  file("one/b.mp4");
  file("one/c.mp4");
  EXPECT_TRUE(eventually([&] {
    return indexedCount(roots[0]) == 2 && index->state("r1", roots[0].Dir) == State::Watching;
  }));
}

TEST_F(LibraryIndexTest, RootsMovedOrDroppedAreForgotten) {
  file("one/a.mp4");
  startIndex();
  ASSERT_EQ(indexedCount(roots[0]), 1);
  // The same id for another folder: the old index must not answer for it.
  EXPECT_FALSE(index->countVideos("r1", roots[1].Dir));
  RootDef moved{"r1", "One", roots[1].Dir};
  index->refresh(moved, {moved}, {});
  EXPECT_EQ(index->countVideos("r1", roots[1].Dir), 0);
  EXPECT_FALSE(index->countVideos("r2", roots[1].Dir));
}

}  // namespace
}  // namespace kelloma
