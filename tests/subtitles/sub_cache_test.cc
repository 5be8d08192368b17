/*
 * Checks how a video is tied to its subtitles, either files beside it or a cache folder named by a
 * fingerprint of its content. The fingerprint tests come first, because the folder lookup,
 * hasAnySubtitles and the snapshot all depend on that value. They compare against a separate
 * calculation in expectedFingerprint and then test when a remembered value may stand in for
 * reading the file. The later tests cover matching by file name, the cached cue files and
 * meta.json. Each works in its own temporary folder.
 */
#include "subtitles/sub_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "support/file_edits.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// Bytes whose every 64 KiB window differs from its neighbours.
std::string patterned(size_t size) {
  std::string s(size, '\0');
  // i * 7 repeats every 256 bytes, so on its own it would make all 64 KiB windows equal. Adding
  // the window's index shifts them: byte 0 is 0, while byte 65536 is 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return s;
}

// The fingerprint built from its definition: size, "|", first window, last window.
std::string expectedFingerprint(const std::string& content) {
  std::string input = std::to_string(content.size()) + "|" + content.substr(0, 65536);
  // A file of at most 65536 bytes adds no last window. Just above that the two windows overlap:
  // with 65537 bytes the last one starts at byte 1, so most bytes are hashed twice.
  if (content.size() > 65536) input += content.substr(content.size() - 65536);
  return sha256Hex(input).substr(0, 20);
}

// These digests are literals and do not pass through expectedFingerprint, so an error shared by
// that helper and the code under test would still show up.
TEST(FingerprintTest, KnownValuesForTinyFiles) {
  testing::TempDir dir;
  // sha256("0|") and sha256("10|0123456789"), first 20 hex digits.
  EXPECT_EQ(*computeFileFingerprint(dir.write("empty", "")), "3d3bc3d06f185da393e7");
  EXPECT_EQ(*computeFileFingerprint(dir.write("ten", "0123456789")), "d3a4ed2ecbc793c7e8ff");
}

TEST(FingerprintTest, MatchesDefinitionAtWindowBoundaries) {
  testing::TempDir dir;
  // The sizes surround the two limits: above 65536 a last window is added, and from 131072 on the
  // windows no longer overlap. At 100000 they still share 31072 bytes.
  for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{100000},
                      size_t{131072}, size_t{131073}, size_t{1048576}}) {
    std::string content = patterned(size);
    auto fp = computeFileFingerprint(dir.write("f" + std::to_string(size), content));
    ASSERT_TRUE(fp.ok()) << size;
    EXPECT_EQ(*fp, expectedFingerprint(content)) << size;
    EXPECT_EQ(fp->size(), 20u);
  }
}

TEST(FingerprintTest, SparseMultiGigabyteFileReadsOnlyItsEnds) {
  testing::TempDir dir;
  std::string path = dir.sub("big.mkv");
  // More than 32 bits can hold, so a size or offset cut to 32 bits would change the result.
  const int64_t size = 5LL * 1024 * 1024 * 1024 + 123;
  // Growing the file this way leaves the new bytes reading as zeros, so gigabytes need not be
  // written, and the expected windows below can start out as zeros.
  std::filesystem::resize_file(fsPath(dir.write("big.mkv", "")), size);
  testing::writeAt(path, 0, "HEAD");
  testing::writeAt(path, size - 4, "TAIL");

  std::string head(65536, '\0'), tail(65536, '\0');
  head.replace(0, 4, "HEAD");
  // The last four bytes of the file are the last four of its window: 65536 - 4 = 65532.
  tail.replace(65532, 4, "TAIL");
  EXPECT_EQ(*computeFileFingerprint(path),
            sha256Hex(std::to_string(size) + "|" + head + tail).substr(0, 20));
}

TEST(FingerprintTest, SurvivesRenameAndMiddleEditsButNotSizeOrEndChanges) {
  testing::TempDir dir;
  std::string content = patterned(300000);
  std::string fp = *computeFileFingerprint(dir.write("a.mp4", content));
  // Neither folder nor name enters the fingerprint, so a moved or renamed video keeps its cache
  // folder.
  EXPECT_EQ(*computeFileFingerprint(dir.write("renamed/other name.mp4", content)), fp);

  std::string middle = content;
  // Byte 150000 lies between the first window, which ends at 65536, and the last, which starts at
  // 300000 - 65536 = 234464. An edit there goes unnoticed by design of the fingerprint.
  middle[150000] ^= 1;
  EXPECT_EQ(*computeFileFingerprint(dir.write("middle.mp4", middle)), fp);

  std::string last = content;
  last.back() ^= 1;
  EXPECT_NE(*computeFileFingerprint(dir.write("last.mp4", last)), fp);
  // One more byte changes the size and also shifts the last window.
  EXPECT_NE(*computeFileFingerprint(dir.write("longer.mp4", content + "x")), fp);
}

// Fingerprints are remembered per path while size, modification time and inode stay; any of
// them changing gives the fingerprint of the new content.
TEST(FingerprintTest, RememberedOnlyWhileTheFileLooksTheSame) {
  testing::TempDir dir;
  std::string content = patterned(200000);
  std::string path = dir.write("v.mp4", content);
  // Times 100 ns apart: the finest step of every file system the server runs on.
  int64_t nanos = 500;
  testing::setModTime(path, 1700000000, nanos);
  // This first call fills the memory that the following steps try to reuse or outdate.
  EXPECT_EQ(*computeFileFingerprint(path), expectedFingerprint(content));

  std::string edited = content;
  // The changed byte lies in the last window, so reading the file again would have to give another
  // fingerprint.
  edited.back() ^= 1;
  {  // rewritten in place with the same size, then its time put back: looks unchanged
    testing::writeAt(path, edited.size() - 1, edited.substr(edited.size() - 1));
    testing::setModTime(path, 1700000000, nanos);
  }
  // The old content's fingerprint is expected although the file has changed: this proves that the
  // answer came from memory.
  EXPECT_EQ(*computeFileFingerprint(path), expectedFingerprint(content));

  nanos = 600;  // touched
  // Only the nanoseconds differ, from 500 to 600, so a comparison by whole seconds would miss the
  // change.
  testing::setModTime(path, 1700000000, nanos);
  EXPECT_EQ(*computeFileFingerprint(path), expectedFingerprint(edited));

  // Replaced by another file of the same size and time: a new inode.
  std::string other = patterned(200000);
  other.front() ^= 1;
  // Written while the old file still exists, so the two cannot share an inode. The rename then
  // carries the new inode and its modification time over to the old path.
  std::string tmp = dir.write("v.tmp", other);
  testing::setModTime(tmp, 1700000000, nanos);
  std::filesystem::rename(fsPath(tmp), fsPath(path));
  EXPECT_EQ(*computeFileFingerprint(path), expectedFingerprint(other));

  EXPECT_EQ(*computeFileFingerprint(dir.write("w.mp4", "0123456789")), "d3a4ed2ecbc793c7e8ff");
}

// A listing asks for every video of the library: what was remembered stays remembered as the memory
// grows, each file under its own path.
TEST(FingerprintTest, RemembersEveryFileOfALargeLibrary) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, FileInfo>> files;
  std::vector<std::string> hexes;
  for (int i = 0; i < 3000; ++i) {
    // Each file contains its own index, so their fingerprints differ and an answer filed under the
    // wrong path is noticed.
    const std::string path = dir.write(fmt::format("d{}/v{}.mp4", i % 7, i), std::to_string(i));
    // The information is kept with the path because both calls must pass the same values, and it
    // could not be read again once the files are deleted.
    files.emplace_back(path, *readFileInfo(path));
    hexes.push_back(*computeFileFingerprint(path, files.back().second));
  }
  // Gone from the disk: only the memory can answer now.
  for (const auto& [path, info] : files) ::unlink(path.c_str());
  for (size_t i = 0; i < files.size(); ++i) {
    auto hex = computeFileFingerprint(files[i].first, files[i].second);
    ASSERT_TRUE(hex.ok()) << files[i].first;
    EXPECT_EQ(*hex, hexes[i]);
    // Checking against the content as well catches an answer that was already wrong the first
    // time, which comparing the two calls alone would not.
    EXPECT_EQ(*hex, expectedFingerprint(std::to_string(i)));
  }
}

// A listing hands over what it read of the file: the right version skips the file entirely, an
// outdated one reads it again.
TEST(FingerprintTest, InformationReadBeforeSelectsTheRememberedVersion) {
  testing::TempDir dir;
  std::string path = dir.write("v.mp4", "first version");
  FileInfo first = *readFileInfo(path);
  std::string firstHex = *computeFileFingerprint(path, first);
  EXPECT_EQ(firstHex, expectedFingerprint("first version"));

  std::string tmp = dir.write("v.tmp", "second, longer version");
  std::filesystem::rename(fsPath(tmp), fsPath(path));
  // The path already holds the second version here, so the first fingerprint can only come from
  // memory, selected by the information passed in.
  EXPECT_EQ(*computeFileFingerprint(path, first), firstHex) << "the version the caller saw";
  EXPECT_EQ(*computeFileFingerprint(path, *readFileInfo(path)),
            expectedFingerprint("second, longer version"));
  EXPECT_EQ(*computeFileFingerprint(path, FileInfo{}),
            expectedFingerprint("second, longer version"))
      << "information that matches nothing remembered reads the file";

  ::unlink(path.c_str());
  // With no matching entry the file has to be read, and it is gone, so the call must fail instead
  // of returning a fingerprint remembered for this path.
  EXPECT_FALSE(computeFileFingerprint(path, FileInfo{}).ok());
}

TEST(FingerprintTest, MissingFileIsAnError) {
  testing::TempDir dir;
  auto fp = computeFileFingerprint(dir.sub("missing.mp4"));
  ASSERT_FALSE(fp.ok());
  EXPECT_NE(fp.error().message().find("missing.mp4"), std::string::npos);
  // A cache folder cannot be named without a fingerprint, so the failure is passed on to the
  // caller.
  EXPECT_FALSE(cacheDirForFile(dir.sub("subs"), dir.sub("missing.mp4")).ok());
}

TEST(CacheDirTest, NamedByFingerprintUnderTheDataDirectory) {
  testing::TempDir dir;
  // The same ten bytes as in the known-value test above, hence the same literal fingerprint.
  std::string video = dir.write("v.mp4", "0123456789");
  auto cd = cacheDirForFile(subsCacheRoot(dir.sub("data")), video);
  ASSERT_TRUE(cd.ok());
  EXPECT_EQ(cd->Fingerprint, "d3a4ed2ecbc793c7e8ff");
  EXPECT_EQ(cd->Dir, dir.sub("data/subs/d3a4ed2ecbc793c7e8ff"));
  struct stat st {};
  EXPECT_NE(::stat(cd->Dir.c_str(), &st), 0) << "looking up must not create the directory";
}

// An entry counts if it has a subtitle extension and the rest of its name, ignoring case, is the
// video's stem or continues it after a dot. "movie.EN.srt" leaves "movie.en", which continues
// "movie" with a dot; "Movie_en.srt" and "Movie2.srt" continue it with another character and are
// refused. Accents are significant: "Ete" does not match "été".
TEST(ExternalSubFileTest, NarrowNameRule) {
  struct Case {
    const char* video;
    const char* entry;
    bool want;
  } cases[] = {
      {"Movie.mkv", "movie.EN.srt", true},
      {"Movie.mkv", "Movie.srt", true},
      {"Movie.mkv", "MOVIE.ass", true},
      {"Movie.mkv", "movie.VTT", true},
      {"Movie.mkv", "Movie.mkv.ssa", true},
      {"Movie.mkv", "Movie_en.srt", false},
      {"Movie.mkv", "Movie-en.srt", false},
      {"Movie.mkv", "Movie2.srt", false},
      {"Movie.mkv", "Movie.en.txt", false},
      {"Movie.mkv", "Other.srt", false},
      {"Movie.mkv", "movie", false},
      {"Movie.mkv", "Mov.srt", false},
      // Letter case beyond ASCII: accented, full-width, Cyrillic and CJK names.
      {"Été.mkv", "été.fr.srt", true},
      {"été.mkv", "ÉTÉ.srt", true},
      {"\uff2d\uff4f\uff56\uff49\uff45.mp4", "\uff4d\uff4f\uff56\uff49\uff45.ass", true},
      {"Фильм.mkv", "фильм.ru.srt", true},
      {"海の旅.mkv", "海の旅.chs.ass", true},
      {"Ete.mkv", "été.srt", false},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps a subtitle written for an earlier case from matching this one.
    testing::TempDir dir;
    std::string video = dir.write(c.video, "v");
    dir.write(c.entry, "x");
    EXPECT_EQ(hasExternalSubFile(video), c.want) << c.entry;
    // The two-step form for callers that read the folder themselves gives the same answer.
    EXPECT_EQ(matchesExternalSub(c.video, externalSubStems({c.entry})), c.want) << c.entry;
  }
}

TEST(ExternalSubFileTest, FoldersAndUnreadableFoldersDoNotCount) {
  testing::TempDir dir;
  std::string video = dir.write("Movie.mkv", "v");
  // A folder with a fitting name is not a subtitle file. A video whose own folder is missing also
  // gives plain false, since the function has no way to report an error.
  dir.mkdir("Movie.srt");
  EXPECT_FALSE(hasExternalSubFile(video));
  EXPECT_FALSE(hasExternalSubFile(dir.sub("missing/Movie.mkv")));
  // A video without an extension matches on its whole name.
  std::string bare = dir.write("clip", "v");
  dir.write("clip.srt", "x");
  EXPECT_TRUE(hasExternalSubFile(bare));
}

TEST(AnySubtitlesTest, ExternalFileOrOriginalCuesInTheCache) {
  testing::TempDir dir;
  std::string subs = dir.sub("subs");
  std::string video = dir.write("lib/Movie.mkv", "content");
  EXPECT_FALSE(hasAnySubtitles(subs, video));

  auto cd = cacheDirForFile(subs, video);
  ASSERT_TRUE(cd.ok());
  // The lookup does not create the cache folder, so this write has to.
  ASSERT_TRUE(writeSubCacheMeta(cd->Dir, SubCacheMeta{}).ok());
  EXPECT_FALSE(hasAnySubtitles(subs, video)) << "meta.json alone is not subtitles";

  ASSERT_TRUE(writeFileAtomic(cd->Dir + "/" + kOrigCuesFile, "[]").ok());
  EXPECT_TRUE(hasAnySubtitles(subs, video)) << "an empty cue list still counts";

  // The content must differ from the first video's: equal bytes give an equal fingerprint, and
  // this video would then find the cues cached for the other.
  std::string other = dir.write("lib2/Other.mkv", "different");
  EXPECT_FALSE(hasAnySubtitles(subs, other));
  dir.write("lib2/other.en.srt", "x");
  EXPECT_TRUE(hasAnySubtitles(subs, other));

  // A video that is gone has no fingerprint to look up, which counts as having no subtitles.
  EXPECT_FALSE(hasAnySubtitles(subs, dir.sub("lib/gone.mkv")));
}

// A listing reads the cache's folders once; its answers must equal the one-video lookup's.
TEST(SubCacheSnapshotTest, AgreesWithTheOneVideoLookup) {
  testing::TempDir dir;
  std::string subs = dir.sub("subs");
  std::string generated = dir.write("lib/Generated.mkv", "generated");
  std::string metaOnly = dir.write("lib/MetaOnly.mkv", "meta only");
  std::string plain = dir.write("lib/Plain.mkv", "plain");
  std::vector<std::string> videos{generated, metaOnly, plain, dir.sub("lib/gone.mkv")};
  // For the missing video this falls back to an empty FileInfo, so the comparison also covers a
  // file that can no longer be read.
  auto seen = [](const std::string& v) { return readFileInfo(v).value_or(FileInfo{}); };
  auto agree = [&](const char* when) {
    // Read anew on each call, because a snapshot does not follow later changes to the cache.
    SubCacheSnapshot cache = readSubCacheSnapshot(subs);
    for (const auto& v : videos) {
      EXPECT_EQ(hasCachedSubtitles(cache, v, seen(v)), hasCachedSubtitles(subs, v))
          << when << ": " << v;
    }
  };
  agree("no cache folder");
  // A cache folder that does not exist yet gives an empty snapshot, not a failure.
  EXPECT_TRUE(readSubCacheSnapshot(subs).Fingerprints.empty());

  ASSERT_TRUE(
      writeFileAtomic(cacheDirForFile(subs, generated)->Dir + "/" + kOrigCuesFile, "[]").ok());
  ASSERT_TRUE(writeSubCacheMeta(cacheDirForFile(subs, metaOnly)->Dir, SubCacheMeta{}).ok());
  dir.write("subs/.partial-tmp/cues.orig.json", "[]");
  agree("filled cache");
  SubCacheSnapshot cache = readSubCacheSnapshot(subs);
  // The two are the folders of generated and metaOnly. A folder holding just meta.json is listed
  // too, so being listed does not yet mean there are subtitles, as the next two checks show.
  EXPECT_EQ(cache.Fingerprints.size(), 2u) << "hidden entries are no cache folders";
  EXPECT_TRUE(hasCachedSubtitles(cache, generated, seen(generated)));
  EXPECT_FALSE(hasCachedSubtitles(cache, metaOnly, seen(metaOnly)));

  // A folder made after the snapshot is seen by the next one only.
  ASSERT_TRUE(writeFileAtomic(cacheDirForFile(subs, plain)->Dir + "/" + kOrigCuesFile, "[]").ok());
  EXPECT_FALSE(hasCachedSubtitles(cache, plain, seen(plain)));
  EXPECT_TRUE(hasCachedSubtitles(readSubCacheSnapshot(subs), plain, seen(plain)));
}

TEST(SubCacheMetaTest, WrittenIndentedInDeclarationOrderAndReadBack) {
  testing::TempDir dir;
  // The values are assigned by position, so reordering the fields of SubCacheMeta would break this
  // test along with the file's key order. Rev and the update time differ so that swapping them is
  // noticed.
  SubCacheMeta m{"0123456789abcdef0123",
                 "Movie & co.mkv",
                 "ja",
                 "zh-CN",
                 "ggml-small.bin",
                 1700000005,
                 true,
                 5400000,
                 1700000100};
  ASSERT_TRUE(writeSubCacheMeta(dir.sub("c"), m).ok());
  // Compares the exact bytes: two spaces of indentation, "&" written unescaped and no line break
  // at the end.
  EXPECT_EQ(*readFile(dir.sub("c/meta.json")),
            "{\n"
            "  \"fingerprint\": \"0123456789abcdef0123\",\n"
            "  \"partName\": \"Movie & co.mkv\",\n"
            "  \"sourceLang\": \"ja\",\n"
            "  \"targetLang\": \"zh-CN\",\n"
            "  \"model\": \"ggml-small.bin\",\n"
            "  \"rev\": 1700000005,\n"
            "  \"complete\": true,\n"
            "  \"coveredMs\": 5400000,\n"
            "  \"updatedAt\": 1700000100\n"
            "}");
  auto back = readSubCacheMeta(dir.sub("c"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(SubCacheMetaTest, LenientReadingAndMalformedInput) {
  auto ok =
      subCacheMetaFromJSON(R"({"Rev": 7, "COMPLETE": true, "extra": [1], "targetLang": "en"} x)");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Rev, 7);
  EXPECT_TRUE(ok->Complete);
  EXPECT_EQ(ok->TargetLang, "en");

  // Leniency ends at the values: a known key with the wrong type is refused, as are a top level
  // that is not an object and an object that is never closed.
  for (const char* bad : {"", "not json", "[]", "42", R"({"rev": "7"})", R"({"complete": 1})",
                          R"({"targetLang": 5})", "{\"rev\": 1"}) {
    EXPECT_FALSE(subCacheMetaFromJSON(bad).ok()) << bad;
  }
  testing::TempDir dir;
  // A folder without meta.json gives an error, not a default record, so callers can tell the two
  // apart.
  EXPECT_FALSE(readSubCacheMeta(dir.path()).ok());
}

// The language code goes into the name unchanged, letter case included, so each target language
// has its own files within one cache folder.
TEST(SubCacheFilesTest, LanguageFileNames) {
  EXPECT_EQ(translatedCuesFile("zh-CN"), "cues.tr.zh-CN.json");
  EXPECT_EQ(translatedSrtFile("zh-CN"), "tr.zh-CN.srt");
  EXPECT_EQ(bilingualCuesFile("en"), "cues.bi.en.json");
  EXPECT_EQ(bilingualSrtFile("en"), "bi.en.srt");
}

}  // namespace
}  // namespace kelloma
