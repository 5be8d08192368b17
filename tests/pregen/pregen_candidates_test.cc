/*
 * Checks which videos a scan offers for subtitle generation, and how it counts the rest, against
 * real files in a temporary library. A test lays out roots and files through the fixture, calls
 * the scheduler directly and compares the candidate order with the totals; a video left out as
 * cached, unsettled or recently failed still counts in Total. Later tests cover the decisions
 * around a scan: when a cache is complete, when statistics are scanned again and whether the
 * engine can run. File times come from the real clock while the scheduler reads the fixture's now,
 * so tests move now instead of sleeping.
 */
#include "pregen/pregen_candidates.h"

#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "pregen/pregen_fixture.h"
#include "support/file_edits.h"
#include "support/forced_file_ids.h"

namespace kelloma {
namespace {

using testing::PregenFixture;
using namespace std::chrono_literals;

class PregenCandidatesTest : public PregenFixture {
 protected:
  // Keeps the scan's order and puts the root id before each path, so one comparison checks order,
  // root and relative path together.
  std::vector<std::string> rels(const PregenScan& scan) {
    std::vector<std::string> out;
    for (const PregenItem& i : scan.Candidates) out.push_back(i.RootID + ":" + i.RelPath);
    return out;
  }
};

TEST_F(PregenCandidatesTest, CandidatesSortByTheirLowerCasedPathBeyondASCII) {
  setRoots({{"r1", "lib1"}});
  // Lower-casing turns U+00C9 into U+00E9 and U+FF22 into U+FF42. Sorted by raw code points, the
  // capital-E name would come before the small-e one and U+FF22 before U+FF41; the expected order
  // has both pairs the other way round.
  for (const char* name :
       {"\uff22.mkv", "\u00c9b.mkv", "\u6d77.mkv", "\u00e9a.mkv", "\uff41.mkv"}) {
    video(std::string("lib1/") + name);
  }
  EXPECT_EQ(rels(sched->scanCandidates("", false)),
            (std::vector<std::string>{"r1:\u00e9a.mkv", "r1:\u00c9b.mkv", "r1:\u6d77.mkv",
                                      "r1:\uff41.mkv", "r1:\uff22.mkv"}));
}

TEST_F(PregenCandidatesTest, WalksRootsInOrderSkippingHiddenAndEmptyFiles) {
  setRoots({{"r1", "lib1"}, {"r2", ".lib2"}, {"gone", "missing"}});
  // setRoots creates each root's folder, so the missing root has to be removed afterwards. The
  // scan must pass over it and still return the others.
  std::filesystem::remove(tmp.sub("missing"));
  video("lib1/b.mkv");
  video("lib1/a/c.mkv");
  video("lib1/a/B.mkv");
  video("lib1/.git/x.mp4");
  video("lib1/$RECYCLE.BIN/y.mp4");
  video("lib1/.hidden.mp4");
  video("lib1/notes.txt");
  tmp.write("lib1/empty.mp4", "");
  // The root's own name starts with a dot and is scanned all the same; the hidden rule applies to
  // entries below a root, such as .git and .hidden.mp4.
  video(".lib2/z.mp4");
  std::string done = video("lib1/done.mp4");
  finishCache(done);

  PregenScan scan = sched->scanCandidates("", false);
  EXPECT_EQ(rels(scan),
            (std::vector<std::string>{"r1:a/B.mkv", "r1:a/c.mkv", "r1:b.mkv", "r2:z.mp4"}));
  // Four candidates plus done.mp4. The text file, the empty video and the three videos that are
  // hidden or in skipped folders are in neither count.
  EXPECT_EQ(scan.Total, 5);
  EXPECT_EQ(scan.Cached, 1);
  const PregenItem& first = scan.Candidates[0];
  EXPECT_EQ(first.FullPath, tmp.sub("lib1/a/B.mkv"));
  EXPECT_EQ(first.BaseName, "B.mkv");

  // A root filter narrows the counts as well as the list, and an unknown id gives an empty scan,
  // not the whole library.
  PregenScan only2 = sched->scanCandidates("r2", false);
  EXPECT_EQ(rels(only2), (std::vector<std::string>{"r2:z.mp4"}));
  EXPECT_EQ(only2.Total, 1);
  PregenScan none = sched->scanCandidates("nope", false);
  EXPECT_TRUE(none.Candidates.empty());
  EXPECT_EQ(none.Total, 0);
  EXPECT_EQ(none.Cached, 0);
}

// Links are followed like the listing follows them, and a folder reached again is not entered.
TEST_F(PregenCandidatesTest, FollowsFolderLinksAndEntersEachFolderOnce) {
  setRoots({{"r", "lib"}});
  video("lib/a.mp4");
  video("lib/sub/b.mp4");
  video("outside/c.mp4");
  // Relative targets resolve from the link's own folder, so lib/self and lib/sub/up both lead back
  // to lib and would repeat its videos or loop. The third leads outside the root and is followed,
  // its video listed under the link's name.
  for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
           {".", "lib/self"}, {"..", "lib/sub/up"}, {tmp.sub("outside"), "lib/linked"}}) {
    testing::makeSymlink(target, tmp.sub(link));
  }
  PregenScan scan = sched->scanCandidates("", false);
  EXPECT_EQ(rels(scan), (std::vector<std::string>{"r:a.mp4", "r:linked/c.mp4", "r:sub/b.mp4"}));
  EXPECT_EQ(scan.Total, 3);
}

// Where the file system keeps no file ids every folder reports the same index; the scan still
// enters each folder, told apart by its path.
TEST_F(PregenCandidatesTest, FoldersWithoutFileIdsAreAllScanned) {
  setRoots({{"r", "lib"}});
  video("lib/a.mp4");
  video("lib/sub/b.mp4");
  video("lib/sub/deeper/c.mp4");
  video("lib/other/d.mp4");
  // Both extremes are tried, all bits clear and all bits set. If the index alone decided, lib
  // would make every folder below it look already entered and only a.mp4 would be found.
  for (uint64_t forced : {uint64_t{0}, ~uint64_t{0}}) {
    testing::ForcedFileIds ids(forced);
    PregenScan scan = sched->scanCandidates("", true);
    EXPECT_EQ(rels(scan), (std::vector<std::string>{"r:a.mp4", "r:other/d.mp4", "r:sub/b.mp4",
                                                    "r:sub/deeper/c.mp4"}))
        << forced;
    EXPECT_EQ(scan.Total, 4) << forced;
  }
}

// A video whose folder's path is longer than Windows allows without the long-path prefix: its
// subtitle file is seen, so it gets no subtitles of its own, and the other video there does.
TEST_F(PregenCandidatesTest, SubtitleFilesInDeepFoldersAreSeen) {
  setRoots({{"r", "lib"}});
  // Each round adds 26 characters to the 4 of "deep", so the loop stops at 316 after twelve
  // rounds, past the usual Windows limit of 260 even before the temporary directory is added.
  std::string rel = "deep";
  while (rel.size() < 300) rel += "/a_folder_with_a_long_name";
  const std::string dir = tmp.sub("lib/" + rel);
  ASSERT_TRUE(createDirectories(dir).ok());
  for (const char* name : {"Movie.mkv", "Movie.srt", "Other.mkv"})
    ASSERT_TRUE(writeFileAtomic(dir + "/" + name, "bytes").ok());
  PregenScan scan = sched->scanCandidates("", false);
  EXPECT_EQ(rels(scan), (std::vector<std::string>{"r:" + rel + "/Other.mkv"}));
  EXPECT_EQ(scan.Total, 2);
  // Movie.mkv counts as cached on the strength of Movie.srt alone, as no cache was made for it.
  EXPECT_EQ(scan.Cached, 1);
}

TEST_F(PregenCandidatesTest, AutomaticScansWaitForNewFilesToSettle) {
  setRoots({{"r", "lib"}});
  std::string fresh = video("lib/fresh.mp4");
  // Replaces the hour-old time that video() sets, which would count as settled at once.
  std::filesystem::last_write_time(fsPath(fresh), std::filesystem::file_time_type::clock::now());
  EXPECT_TRUE(sched->scanCandidates("", true).Candidates.empty());
  // An unsettled video is held back from the candidates but stays in Total, and a manual scan
  // takes it without waiting.
  EXPECT_EQ(sched->scanCandidates("", true).Total, 1);
  EXPECT_EQ(sched->scanCandidates("", false).Candidates.size(), 1u);
  now = now.load() + 16s;
  EXPECT_EQ(sched->scanCandidates("", true).Candidates.size(), 1u);
}

// File times reach past what a clock's time point holds (2262): a video dated 2300 is as new as
// any other file written after the scan began, and one dated 1960 long settled.
TEST_F(PregenCandidatesTest, SettlingComparesFileTimesOfAnyYear) {
  setRoots({{"r", "lib"}});
  struct Case {
    const char* path;
    int64_t modUnix;
  } cases[] = {{"lib/in1960.mp4", -315619200}, {"lib/in2300.mp4", 10413792000}};
  // The times are passed as Unix seconds because a nanosecond time point in 64 bits cannot hold
  // the year 2300.
  for (const auto& c : cases) testing::setModTime(video(c.path), c.modUnix);
  PregenScan scan = sched->scanCandidates("", true);
  EXPECT_EQ(rels(scan), std::vector<std::string>{"r:in1960.mp4"});
  EXPECT_EQ(scan.Total, 2);
}

TEST_F(PregenCandidatesTest, RecentFailuresAreLeftOutForHalfAnHour) {
  setRoots({{"r", "lib"}});
  std::string v = video("lib/v.mp4");
  // Recorded ten minutes back, so the 21 minutes added below make it 31 minutes old, just past the
  // half hour. Manual scans respect the wait too.
  sched->recordFailure(v, now.load() - 10min);
  for (bool automatic : {false, true}) {
    PregenScan scan = sched->scanCandidates("", automatic);
    EXPECT_TRUE(scan.Candidates.empty());
    EXPECT_EQ(scan.Total, 1);
  }
  now = now.load() + 21min;
  EXPECT_EQ(sched->scanCandidates("", false).Candidates.size(), 1u);
}

TEST_F(PregenCandidatesTest, CompletenessFollowsTheTranslationSettings) {
  setRoots({{"r", "lib"}});
  std::string v = video("lib/v.mp4");
  // cfg is a local copy handed to each call; changing it does not touch the scheduler's own
  // settings.
  SubtitleConfig cfg = settings();
  EXPECT_FALSE(sched->hasCompleteSubtitles(v, cfg));

  finishCache(v, /*complete=*/false);
  // An unfinished cache has subtitles to show but still needs generating, so the two questions get
  // different answers.
  EXPECT_TRUE(hasAnySubtitles(engines->subsDir, v));
  EXPECT_FALSE(sched->hasCompleteSubtitles(v, cfg));

  finishCache(v);
  // Local translation without its program: the source track is all there can be.
  EXPECT_TRUE(sched->hasCompleteSubtitles(v, cfg));

  cfg.TranslateMode = "openai_http";
  // Without an address no translation can be made, so the source track is enough. Once the address
  // is set, the same cache becomes incomplete.
  cfg.TranslateURL = "";
  EXPECT_TRUE(sched->hasCompleteSubtitles(v, cfg));
  cfg.TranslateURL = "http://127.0.0.1:9/v1";
  EXPECT_FALSE(sched->hasCompleteSubtitles(v, cfg));
  finishCache(v, true, {translatedCuesFile("zh-CN")});
  EXPECT_TRUE(sched->hasCompleteSubtitles(v, cfg));
  // finishCache removes nothing, so the zh-CN track is still there; it does not count for another
  // target language.
  cfg.TargetLang = "en";
  EXPECT_FALSE(sched->hasCompleteSubtitles(v, cfg));
  // A bilingual track alone satisfies the target language, with no separate translated file.
  finishCache(v, true, {bilingualCuesFile("en")});
  EXPECT_TRUE(sched->hasCompleteSubtitles(v, cfg));
  // No French track exists, so only the disabled translation makes this complete.
  cfg.TranslateEnabled = false;
  cfg.TargetLang = "fr";
  EXPECT_TRUE(sched->hasCompleteSubtitles(v, cfg));

  auto dir = cacheDirForFile(engines->subsDir, v);
  // With unreadable metadata the cache counts as incomplete although its cue files are all in
  // place.
  ASSERT_TRUE(writeFileAtomic(dir->Dir + "/meta.json", "{corrupt").ok());
  EXPECT_FALSE(sched->hasCompleteSubtitles(v, cfg));

  std::string ext = video("lib/w.mp4");
  // A subtitle file beside the video is enough by itself: w.mp4 has no cache at all.
  tmp.write("lib/w.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  EXPECT_TRUE(sched->hasCompleteSubtitles(ext, cfg));
}

TEST_F(PregenCandidatesTest, StatisticsRefreshAtMostEveryTwelveSeconds) {
  setRoots({{"r", "lib"}});
  video("lib/a.mp4");
  finishCache(video("lib/b.mp4"));
  SubPregenState s = sched->snapshotStatus();
  // The scan count rises before snapshotStatus returns, but the totals arrive later from the
  // background, hence the polling below.
  EXPECT_EQ(sched->statsScansForTesting(), 1);
  EXPECT_TRUE(eventually([&] { return sched->snapshotStatus().TotalParts == 2; }));
  s = sched->snapshotStatus();
  EXPECT_EQ(s.CachedParts, 1);
  EXPECT_EQ(s.QueuedCount, 0);
  EXPECT_FALSE(s.AutoEnabled);
  now = now.load() + 5s;
  sched->snapshotStatus();
  EXPECT_EQ(sched->statsScansForTesting(), 1);
  // Makes the next snapshot scan again although only 5 of the 12 seconds have passed.
  sched->invalidateStats();
  sched->snapshotStatus();
  EXPECT_EQ(sched->statsScansForTesting(), 2);
  // Each of these comes while the scan before may still run: then it runs once more after it.
  now = now.load() + 13s;
  sched->snapshotStatus();
  EXPECT_TRUE(eventually([&] { return sched->statsScansForTesting() == 3; }));
  // The clock has not moved since the last scan, so it is the true argument that gets past the
  // throttle.
  sched->refreshStats(true);
  EXPECT_TRUE(eventually([&] { return sched->statsScansForTesting() == 4; }));
}

// A scan of a large library outlasts the throttle; refreshes asked meanwhile never start a second
// scan beside it, only one more after it.
TEST_F(PregenCandidatesTest, StatisticsScansNeverOverlap) {
  setRoots({{"r", "lib"}});
  video("lib/a.mp4");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> inside{0}, most{0}, asked{0};
  // Every scan stops in this gate until open is set, which keeps the first one running for as long
  // as the test needs. The local now hides the fixture's clock.
  rootsGate = [&] {
    const int now = ++inside;
    // Raises most to the highest number of scans seen inside at once. A failed exchange reloads
    // seen, so the loop also ends when another thread has stored a higher value.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ++asked;
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    --inside;
  };
  sched->refreshStats(true);
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  // Two requests during the held scan collapse into one further scan: asked ends at 2, not 3.
  sched->refreshStats(true);
  sched->refreshStats(true);
  EXPECT_EQ(sched->statsScansForTesting(), 1);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  EXPECT_TRUE(eventually([&] { return asked.load() == 2 && sched->statsScansForTesting() == 2; }));
  EXPECT_TRUE(eventually([&] { return sched->snapshotStatus().TotalParts == 1; }));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(asked.load(), 2);
  // The gate refers to this test's locals, which are gone before the fixture destroys the
  // scheduler, so it must not stay installed.
  rootsGate = nullptr;
}

TEST_F(PregenCandidatesTest, ReadinessNamesTheFirstMissingPiece) {
  SubtitleConfig cfg = settings();
  struct Case {
    std::string ffmpeg, engine, url, want;
  } cases[] = {
      {"", "whisper_cpp", "", "未检测到 ffmpeg，无法提取音频"},
      {"/usr/bin/ffmpeg", "whisper_cpp", "", "未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载"},
      {"/usr/bin/ffmpeg", "openai_http", "", "未配置云端 ASR 接口地址"},
      {"/usr/bin/ffmpeg", "openai_http", "http://127.0.0.1:9/v1", ""},
  };
  // Every row that fails has what the earlier checks want. The first lacks both ffmpeg and the
  // whisper program and must name ffmpeg; the last passes with a nonexistent whisper program,
  // since the cloud engine does not use it.
  for (const Case& c : cases) {
    // Builds a new scheduler each time, so sched must be read afresh afterwards and anything set
    // on the old one is lost.
    useFfmpeg(c.ffmpeg);
    cfg.ASREngine = c.engine;
    cfg.ASRApiURL = c.url;
    cfg.WhisperBin = "/nonexistent/whisper-cli";
    Status st = sched->checkEngineReady(cfg);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.engine;
  }
  // A whisper program without its model.
  std::string bin = tmp.write("bin/whisper-cli", "#!/bin/sh\n");
  cfg.ASREngine = "whisper_cpp";
  cfg.WhisperBin = bin;
  cfg.WhisperModel = "absent.bin";
  Status st = sched->checkEngineReady(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "未下载语音识别模型 (absent.bin)");
  // A replacement runner is always ready.
  useFfmpeg("");
  // Has to follow useFfmpeg, which would discard the runner. Neither ffmpeg nor the model is
  // present here, and the check still passes.
  sched->setRunnerForTesting([](auto&&...) { return Status::Ok(); });
  EXPECT_TRUE(sched->checkEngineReady(cfg).ok());
}

}  // namespace
}  // namespace kelloma
