// The subtitle track endpoints against the real server: subtitle files beside a video, AI cache
// files written where the generator writes them, and every malformed query.
#include <filesystem>

#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/routes.h"
#include "http/url_encoding.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_formats.h"
#include "support/encoded_subtitles.h"
#include "support/file_edits.h"
#include "support/http_client.h"
#include "support/linux_only.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::HttpReply;

// Gives two cues: 1000 to 2500 ms with "Hello" once the tags are dropped, and 3000 to 4000 ms with
// a line break in its text. Several tests count on exactly two.
constexpr char kSrt[] =
    "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello</i>\n\n2\n00:00:03,000 --> 00:00:04,000\n"
    "Two\nlines\n";
// The times have no hour field and the end time is followed by a cue setting, which must not leak
// into the text: one cue, 5000 to 6000 ms.
constexpr char kVtt[] = "WEBVTT\n\n00:05.000 --> 00:06.000 align:start\nVTT cue\n";
// The text is the last field, so its comma belongs to it and must not split it. The braces' style
// codes go and \N becomes a line break: "Hello, world\nbye" from 7000 to 8500 ms, as the fractions
// are hundredths of a second.
constexpr char kAss[] =
    "[Script Info]\nTitle: x\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:07.00,0:00:08.50,Default,,0,0,0,,{\\i1}Hello, world{\\i0}\\Nbye\n";

using testing::setModTime;

// Runs a real server process on a temporary home and library. A test puts its videos and subtitle
// files under lib/movies, calls start(), and only then writes cache files, because their place
// depends on the running server's data directory. Requests before start() would go through a null
// pointer.
class SubTracksHttpTest : public ::testing::Test {
 protected:
  // Starts the server with the root "movies" on lib/movies and the given subtitle settings.
  void start(json subtitles = nullptr) {
    // Tests have often written files below movies by now, so the folder may already exist when it
    // is made the root's directory.
    json cfg{{"hostName", "Den"},
             {"roots", {{{"id", "movies"}, {"label", "Movies"}, {"dir", lib.mkdir("movies")}}}}};
    // With no argument the key is left out altogether, so the server runs on its default subtitle
    // settings; the listing test relies on that for "aiReady" being false.
    if (!subtitles.is_null()) cfg["subtitles"] = subtitles;
    std::string home = tmp.mkdir("home");
    tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
    testing::ServerProcess::Options opts;
    opts.home = home;
    server = std::make_unique<testing::ServerProcess>(opts);
  }
  HttpReply get(const std::string& target) { return httpGet(server->port(), target); }
  // Checks what every successful JSON reply here has in common, besides parsing it. For another
  // status it returns a null value, so an error text is reported as a failed expectation and not
  // thrown as a parse error.
  json getJSON(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
    EXPECT_TRUE(r.body.ends_with("\n")) << target;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // The cache directory of a video in the library.
  std::string cacheDir(const std::string& rel) {
    // The directory is worked out from the video file itself, so the video has to exist first.
    // EXPECT is used because ASSERT cannot return from a function that has a result; a failure
    // yields an empty path.
    auto dir = cacheDirForFile(server->dataDir() + "/subs", lib.sub("movies/" + rel));
    EXPECT_TRUE(dir.ok());
    return dir.ok() ? dir->Dir : "";
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void writeCache(const std::string& rel, const std::string& file, const std::string& content) {
    ASSERT_TRUE(writeFileAtomic(cacheDir(rel) + "/" + file, content).ok());
  }
  // Replaces the whole meta.json, so members given in an earlier call are gone unless they are
  // repeated. Tests use this to drop the source language or the "complete" mark.
  void writeMeta(const std::string& rel, const json& meta) {
    writeCache(rel, "meta.json", meta.dump(2));
  }

  // Members are destroyed in reverse order, so the server, declared last, goes before the two
  // directories it works in. It sits behind a pointer because it can start only once a test has
  // prepared its files.
  testing::TempDir tmp;
  testing::TempDir lib;
  std::unique_ptr<testing::ServerProcess> server;
};

// The expected order is by byte value: after "Movie" comes '-', then '.', then '_', and the
// lower-case "movie.en.srt" follows all names with a capital M. Among the names with a dot, "chs"
// precedes "ger" and "srt".
TEST_F(SubTracksHttpTest, ExternalTracksBesideTheVideoWithLabelsInNameOrder) {
  lib.write("movies/Film/Movie.mkv", "video bytes");
  // The names cover the three separators before a language tag, a name without a tag, and a name
  // that differs from the video's in case. Each file has its own modification time, so the
  // revision check below shows that a track was built from the right file.
  const std::vector<std::pair<std::string, int64_t>> listed = {
      {"Movie-jp.vtt", 1700000001}, {"Movie.chs.ass", 1700000002}, {"Movie.ger.srt", 1700000003},
      {"Movie.srt", 1700000004},    {"Movie_en.srt", 1700000005},  {"movie.en.srt", 1700000006}};
  for (const auto& [name, mtime] : listed) {
    setModTime(lib.write("movies/Film/" + name, kSrt), mtime);
  }
  // Not this video's, not subtitles, or no file.
  for (const char* other : {"Movies.srt", "Movie2.srt", "Movie.txt", "Movie.srt.bak", "Other.srt",
                            "Movie.en.srt.txt"}) {
    lib.write(std::string("movies/Film/") + other, kSrt);
  }
  lib.mkdir("movies/Film/Movie.dir.srt");
  start();

  // The requested part number is handed back in each track as "partIndex". External tracks report
  // a cue count of 0 even though these files hold two cues each.
  json reply = getJSON("/api/subs?root=movies&path=Film/Movie.mkv&part=2");
  // Members in declaration order.
  EXPECT_NE(get("/api/subs?root=movies&path=Film/Movie.mkv&part=2")
                .body.find(R"j({"tracks":[{"id":"ext:Movie-jp.vtt","label":"外挂 日语 (jp)",)j"
                           R"("kind":"external","lang":"ja","partIndex":2,"scope":"part",)"
                           R"("complete":true,"rev":1700000001,"cueCount":0},)"),
            std::string::npos);
  ASSERT_TRUE(reply["tracks"].is_array());
  std::vector<std::string> ids;
  for (const auto& t : reply["tracks"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"ext:Movie-jp.vtt", "ext:Movie.chs.ass", "ext:Movie.ger.srt",
                                      "ext:Movie.srt", "ext:Movie_en.srt", "ext:movie.en.srt"}));
  // Known tags are turned into a language code and a name, as "jp" into "ja". An unknown one such
  // as "ger" is kept as it is, and no tag gives "und" with the file's format as label. For
  // "movie.en.srt" the language is still found, but the label keeps the whole stem because its
  // case differs from the video's.
  const std::vector<std::pair<std::string, std::string>> langLabels = {
      {"ja", "外挂 日语 (jp)"},  {"zh", "外挂 中文 (chs)"},   {"ger", "外挂 (ger)"},
      {"und", "外挂字幕 (SRT)"}, {"en", "外挂 English (en)"}, {"en", "外挂 English (movie.en)"}};
  for (size_t i = 0; i < langLabels.size(); ++i) {
    const json& t = reply["tracks"][i];
    EXPECT_EQ(t["lang"], langLabels[i].first) << ids[i];
    EXPECT_EQ(t["label"], langLabels[i].second) << ids[i];
    EXPECT_EQ(t["rev"], listed[i].second) << ids[i];
  }
  // Default settings: no whisper.cpp program, so generation is not offered.
  EXPECT_EQ(reply["aiReady"], false);
  // An idle job has neither "phase" nor "message". Cancelling with nothing running still records a
  // cancelled job, so both members are present in the comparison after the DELETE.
  EXPECT_EQ(reply["job"], json::parse(R"({"running":false,"partIndex":0,"progress":0,)"
                                      R"("chunkDone":0,"chunkTotal":0})"));

  // The job is the foreground job's state, whichever video it concerns.
  ASSERT_EQ(testing::httpRequest(server->port(), "DELETE", "/api/subs/job").status, 200);
  EXPECT_EQ(getJSON("/api/subs?root=movies&path=Film/Movie.mkv")["job"],
            json::parse(R"({"running":false,"partIndex":0,"phase":"cancelled","message":"已取消",)"
                        R"("progress":0,"chunkDone":0,"chunkTotal":0})"));

  // "part" that is missing or no integer reads as 0.
  for (const char* part : {"", "&part=abc", "&part=1x", "&part="}) {
    // A number must fill the whole value: "1x" gives 0, not 1.
    json r = getJSON(std::string("/api/subs?root=movies&path=Film/Movie.mkv") + part);
    EXPECT_EQ(r["tracks"][0]["partIndex"], 0) << part;
  }
  // Backslashes name the same video.
  EXPECT_EQ(getJSON("/api/subs?root=movies&path=%5CFilm%5CMovie.mkv")["tracks"].size(), 6u);
}

// The cache files are rewritten between requests while the same server keeps running. Each
// expectation therefore also shows that the listing and the cues follow what is on disk now, not
// what an earlier request read.
TEST_F(SubTracksHttpTest, AiTracksComeFromTheCacheOfTheRecordedTargetLanguage) {
  lib.write("movies/Movie.mkv", "video bytes");
  lib.write("movies/Movie.srt", kSrt);
  lib.write("movies/Plain.mkv", "no subtitles here");
  // An engine with an address is enough to report generation as ready. The test starts no job, so
  // nothing has to answer there.
  start(json{{"asrEngine", "openai_http"}, {"asrApiUrl", "http://127.0.0.1:9/v1"}});

  // A video without tracks gets null here, not an empty array, even though Movie.srt lies in the
  // same folder.
  EXPECT_TRUE(getJSON("/api/subs?root=movies&path=Plain.mkv")["tracks"].is_null());

  // The target language recorded here selects the translated and bilingual files, the source
  // language labels the original track, and the revision and completeness are repeated in all
  // three AI tracks.
  writeMeta("Movie.mkv", {{"fingerprint", "x"},
                          {"partName", "Movie.mkv"},
                          {"sourceLang", "ja"},
                          {"targetLang", "zh-CN"},
                          {"rev", 1700000123},
                          {"complete", true}});
  // The three lists differ in length, with 3, 2 and 1 cues, so each "cueCount" shows which file it
  // was taken from.
  writeCache(
      "Movie.mkv", "cues.orig.json",
      R"([{"s":0,"e":1000,"t":"a"},{"s":1000,"e":2000,"t":"b"},{"s":2000,"e":3000,"t":"c"}])");
  writeCache("Movie.mkv", "cues.tr.zh-CN.json",
             R"([{"s":0,"e":1000,"t":"甲"},{"s":1000,"e":2000,"t":"乙"}])");
  writeCache("Movie.mkv", "cues.bi.zh-CN.json", R"([{"s":0,"e":1000,"t":"甲","sub":"a"}])");
  // An earlier target language stays on disk but is not listed.
  writeCache("Movie.mkv", "cues.tr.en.json", R"([{"s":0,"e":1000,"t":"A"}])");

  json reply = getJSON("/api/subs?root=movies&path=Movie.mkv&part=1");
  EXPECT_EQ(reply["aiReady"], true);
  ASSERT_EQ(reply["tracks"].size(), 4u);
  EXPECT_EQ(reply["tracks"][0]["id"], "ext:Movie.srt");
  std::string ai;
  // Index 0 is the external file, so the AI tracks start at 1. Dumping a parsed object sorts its
  // members by name, which is why the expected text starts with "complete" while the reply itself
  // starts with "id".
  for (size_t i = 1; i < 4; ++i) ai += reply["tracks"][i].dump() + "\n";
  EXPECT_EQ(
      ai,
      R"j({"complete":true,"cueCount":1,"id":"ai:bi:zh-CN","kind":"ai_bi","label":"AI 双语 (zh-CN)","lang":"zh-CN","partIndex":1,"rev":1700000123,"scope":"part"})j"
      "\n"
      R"j({"complete":true,"cueCount":2,"id":"ai:tr:zh-CN","kind":"ai_tr","label":"AI 译文 (zh-CN)","lang":"zh-CN","partIndex":1,"rev":1700000123,"scope":"part"})j"
      "\n"
      R"j({"complete":true,"cueCount":3,"id":"ai:orig","kind":"ai_orig","label":"AI 原文 (ja)","lang":"ja","partIndex":1,"rev":1700000123,"scope":"part"})j"
      "\n");

  // The cues of each track, with the cache's revision.
  EXPECT_EQ(get("/api/subs/cues?root=movies&path=Movie.mkv&track=ai:bi:zh-CN").body,
            R"({"track":"ai:bi:zh-CN","rev":1700000123,"complete":true,)"
            R"("cues":[{"s":0,"e":1000,"t":"甲","sub":"a"}]})"
            "\n");
  EXPECT_EQ(getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=ai:orig")["cues"].size(), 3u);
  // A language other than the recorded one still loads when its file exists.
  EXPECT_EQ(getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=ai%3Atr%3Aen")["cues"][0]["t"],
            "A");

  // An empty source-language list hides that track; a meta.json without a source language
  // labels it "auto"; a broken meta.json leaves revision 0, incomplete, and no translated tracks.
  writeCache("Movie.mkv", "cues.orig.json", "[]");
  // What remains is the external file, the bilingual track and the translation, in that order.
  // Asking for the hidden track directly still succeeds, with null cues.
  reply = getJSON("/api/subs?root=movies&path=Movie.mkv");
  ASSERT_EQ(reply["tracks"].size(), 3u);
  EXPECT_EQ(reply["tracks"][2]["id"], "ai:tr:zh-CN");
  EXPECT_TRUE(getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=ai:orig")["cues"].is_null());

  writeCache("Movie.mkv", "cues.orig.json", R"([{"s":0,"e":1000,"t":"a"}])");
  writeMeta("Movie.mkv", {{"targetLang", "zh-CN"}, {"rev", 5}});
  // The new meta.json has no "complete" member either, and its absence counts as not complete.
  reply = getJSON("/api/subs?root=movies&path=Movie.mkv");
  EXPECT_EQ(reply["tracks"][3]["label"], "AI 原文 (auto)");
  EXPECT_EQ(reply["tracks"][3]["lang"], "auto");
  EXPECT_EQ(reply["tracks"][3]["complete"], false);

  writeCache("Movie.mkv", "meta.json", "{not json");
  // The translated files are still on disk, but without a readable meta.json no target language
  // points to them. The external file and the original track are left.
  reply = getJSON("/api/subs?root=movies&path=Movie.mkv");
  ASSERT_EQ(reply["tracks"].size(), 2u);
  EXPECT_EQ(reply["tracks"][1]["id"], "ai:orig");
  EXPECT_EQ(reply["tracks"][1]["rev"], 0);
  EXPECT_EQ(reply["tracks"][1]["complete"], false);
  json orig = getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=ai:orig");
  EXPECT_EQ(orig["rev"], 0);
  EXPECT_EQ(orig["complete"], false);

  // A target language that could not name a file is never offered.
  writeMeta("Movie.mkv", {{"targetLang", "../zh"}, {"rev", 6}});
  // This file would be found if "../zh" were cut down to its last element, so the count of 2,
  // external file and original track, shows that the language is refused as a whole.
  writeCache("Movie.mkv", "cues.tr.zh.json", R"([{"s":0,"e":1000,"t":"x"}])");
  EXPECT_EQ(getJSON("/api/subs?root=movies&path=Movie.mkv")["tracks"].size(), 2u);
}

// Any target language the settings accept names its tracks, whatever its script; one that is not
// a single path element is never offered.
TEST_F(SubTracksHttpTest, TracksOfAnyOneElementTargetLanguageAreListedAndLoaded) {
  lib.write("movies/Movie.mkv", "video bytes");
  start(json{{"asrEngine", "openai_http"}, {"asrApiUrl", "http://127.0.0.1:9/v1"}});
  writeCache("Movie.mkv", "cues.orig.json", R"([{"s":0,"e":1000,"t":"a"}])");
  // One language is written without ASCII letters, one has a space and one has a dot. Each goes
  // into a file name, a track id and a query.
  for (const std::string lang : {"简体中文", "Traditional Chinese", "zh.CN"}) {
    writeMeta("Movie.mkv", {{"sourceLang", "ja"}, {"targetLang", lang}, {"rev", 7}});
    writeCache("Movie.mkv", "cues.tr." + lang + ".json", R"([{"s":0,"e":1000,"t":"甲"}])");
    writeCache("Movie.mkv", "cues.bi." + lang + ".json",
               R"([{"s":0,"e":1000,"t":"甲","sub":"a"}])");
    json tracks = getJSON("/api/subs?root=movies&path=Movie.mkv")["tracks"];
    // Files of the earlier languages pile up: by the third round there are seven cue files in the
    // directory. The count stays at 3 because only the currently recorded language is listed.
    ASSERT_EQ(tracks.size(), 3u) << lang;
    EXPECT_EQ(tracks[0]["id"], "ai:bi:" + lang);
    EXPECT_EQ(tracks[0]["label"], "AI 双语 (" + lang + ")");
    EXPECT_EQ(tracks[1]["id"], "ai:tr:" + lang);
    // The bilingual track and the translation come first; the original, at index 2, has no part in
    // this check.
    for (int i = 0; i < 2; ++i) {
      std::string id = tracks[i]["id"];
      // The id has to be escaped since a space or non-ASCII text cannot stand in a request target
      // as it is. The reply must name the track in its decoded form.
      json cues = getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=" + queryEscape(id));
      EXPECT_EQ(cues["track"], id);
      EXPECT_EQ(cues["rev"], 7);
      EXPECT_EQ(cues["cues"][0]["t"], "甲") << id;
    }
  }
  // A recorded language that could lead out of the cache directory lists the source track alone.
  writeMeta("Movie.mkv", {{"targetLang", "../x"}});
  // All six translated and bilingual files are still there, and none of them is listed.
  json tracks = getJSON("/api/subs?root=movies&path=Movie.mkv")["tracks"];
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["id"], "ai:orig");
}

TEST_F(SubTracksHttpTest, ExternalCuesAreParsedByTheirFormat) {
  lib.write("movies/Film/Movie.mkv", "video bytes");
  // The time is fixed because the revision of an external track is its file's modification time in
  // seconds.
  setModTime(lib.write("movies/Film/Movie.srt", kSrt), 1700000010);
  lib.write("movies/Film/Movie.en.vtt", kVtt);
  lib.write("movies/Film/Movie.chs.ass", kAss);
  // A file with no cue in it is no error: its track loads with status 200 and null cues.
  lib.write("movies/Film/Movie.empty.srt", "no cues at all\n");
  // Lies one folder above the video's. Serving its text for "ext:../secret.srt" would mean that a
  // track id can lead out of the video's folder.
  lib.write("movies/secret.srt", "1\n00:00:01,000 --> 00:00:02,000\nsecret\n");
  start();
  const std::string base = "/api/subs/cues?root=movies&path=Film/Movie.mkv&track=";

  EXPECT_EQ(getJSON(base + "ext:Movie.srt")["rev"], 1700000010);
  EXPECT_EQ(get(base + "ext:Movie.srt").body,
            R"({"track":"ext:Movie.srt","rev":1700000010,"complete":true,"cues":[)"
            R"({"s":1000,"e":2500,"t":"Hello"},{"s":3000,"e":4000,"t":"Two\nlines"}]})"
            "\n");
  EXPECT_EQ(getJSON(base + "ext:Movie.en.vtt")["cues"],
            json::parse(R"([{"s":5000,"e":6000,"t":"VTT cue"}])"));
  // Here the colon of the id is sent escaped; the id must be read after decoding.
  EXPECT_EQ(getJSON(base + "ext%3AMovie.chs.ass")["cues"],
            json::parse(R"([{"s":7000,"e":8500,"t":"Hello, world\nbye"}])"));
  EXPECT_TRUE(getJSON(base + "ext:Movie.empty.srt")["cues"].is_null());
  // Only the final element counts: the file comes from the video's own folder.
  EXPECT_EQ(getJSON(base + "ext:../Movie.srt")["track"], "ext:../Movie.srt");
  // Decodes to "..\..\Film\Movie.srt". Backslashes separate elements as slashes do, so the name is
  // again Movie.srt with its two cues.
  EXPECT_EQ(getJSON(base + "ext:..%5C..%5CFilm%5CMovie.srt")["cues"].size(), 2u);
  // The id is cut to "secret.srt" and looked for beside the video. The path in the error text,
  // inside Film, proves that the existing file one level up was not opened.
  auto r = get(base + "ext:../secret.srt");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.ends_with("secret.srt: No such file or directory\n")) << r.body;
  EXPECT_NE(r.body.find("/movies/Film/secret.srt"), std::string::npos) << r.body;
}

// A video whose folder's path is longer than Windows allows without the long-path prefix: its
// subtitle file is listed and served like any other.
TEST_F(SubTracksHttpTest, SubtitlesInDeepFoldersAreListedAndServed) {
  // Grows from 4 characters by 26 a round: 290 after eleven rounds, 316 after twelve, where the
  // loop ends. That is beyond the 260 of Windows, while each single folder name stays short enough
  // for a file system.
  std::string rel = "Film";
  while (rel.size() < 300) rel += "/a_folder_with_a_long_name";
  const std::string dir = lib.mkdir("movies") + "/" + rel;
  // The folders and files are made with the project's own file functions, which must cope with
  // such a path as well as the server does.
  ASSERT_TRUE(createDirectories(dir).ok());
  ASSERT_TRUE(writeFileAtomic(dir + "/Movie.mkv", "video bytes").ok());
  ASSERT_TRUE(writeFileAtomic(dir + "/Movie.srt", kSrt).ok());
  start();
  const std::string video = "root=movies&path=" + rel + "/Movie.mkv";
  json reply = getJSON("/api/subs?" + video);
  ASSERT_EQ(reply["tracks"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["tracks"][0]["id"], "ext:Movie.srt");
  EXPECT_EQ(getJSON("/api/subs/cues?" + video + "&track=ext:Movie.srt")["cues"].size(), 2u);
}

// Subtitle files saved in legacy encodings or as UTF-16 are listed, loaded and exported as UTF-8,
// in every format, and give their video the subtitle mark of the listing.
TEST_F(SubTracksHttpTest, FilesInEveryEncodingLoadAndExportAsUtf8) {
  lib.write("movies/Movie.mkv", "video bytes");
  lib.write("movies/Wide.mkv", "video bytes");
  // Remembers for each file the lines its cues must have, whatever bytes were written for them.
  std::vector<std::pair<std::string, std::vector<std::string>>> files;  // name, lines
  for (const auto& set : testing::encodedLineSets()) {
    // Every name starts with "Movie." so that all encodings and formats become tracks of one
    // video.
    for (const char* ext : {".srt", ".vtt", ".ass"}) {
      std::string name = "Movie." + set.encoding + ext;
      lib.write("movies/" + name, testing::subtitleFile(ext, set.encoded));
      files.emplace_back(name, set.lines);
    }
  }
  // Chinese, Japanese, Korean and accented Latin text in one file, written as UTF-16. It belongs
  // to a video of its own, which keeps it out of the track count below.
  const std::vector<std::string> wideLines = {"你好", "こんにちは", "안녕하세요", "Ça va"};
  lib.write("movies/Wide.srt",
            testing::utf16Bytes(testing::subtitleFile(".srt", wideLines), false));
  start();

  json tracks = getJSON("/api/subs?root=movies&path=Movie.mkv")["tracks"];
  // The count is compared before Wide.srt joins the list, because that file is not a track of
  // Movie.mkv.
  ASSERT_EQ(tracks.size(), files.size());
  files.emplace_back("Wide.srt", wideLines);
  for (const auto& [name, lines] : files) {
    SCOPED_TRACE(name);
    const std::string video = name.starts_with("Wide") ? "Wide.mkv" : "Movie.mkv";
    const std::string query = "root=movies&path=" + video + "&track=ext:" + name;
    std::vector<std::string> texts;
    const json reply = getJSON("/api/subs/cues?" + query);
    for (const auto& cue : reply["cues"]) texts.push_back(cue["t"]);
    EXPECT_EQ(texts, lines);
    std::vector<SubCue> cues;
    // Line i runs from 2i+1 to 2i+2 seconds: the first from 1000 to 2000 ms, the second from 3000
    // to 4000. These times must agree with those in the generated files, since the exported text
    // is compared whole.
    for (size_t i = 0; i < lines.size(); ++i) {
      cues.push_back({int64_t(2 * i + 1) * 1000, int64_t(2 * i + 2) * 1000, lines[i], ""});
    }
    EXPECT_EQ(get("/api/admin/subs/export?" + query).body, formatSRT(cues));
  }
  auto list = get("/api/list?root=movies&path=");
  ASSERT_EQ(list.status, 200) << list.body;
  json entries = json::parse(list.body)["entries"];
  // Only the two videos are entries; the subtitle files in the same folder are not listed
  // themselves.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) EXPECT_EQ(entry.value("hasSub", false), true) << entry;
}

TEST_F(SubTracksHttpTest, ExportGivesAnSrtDownloadNamedAfterThePart) {
  lib.write("movies/Film.Part1.mkv", "video bytes");
  lib.write("movies/Film.Part1.chs.ass", kAss);
  lib.write("movies/Quote\"d.mkv", "other video");
  lib.write("movies/Quote\"d.srt", kSrt);
  start();
  // The part's cache can be written only after start(), unlike its subtitle file above.
  writeMeta("Film.Part1.mkv", {{"targetLang", "zh-CN"}, {"rev", 3}});
  writeCache("Film.Part1.mkv", "cues.bi.zh-CN.json",
             R"([{"s":1000,"e":2000,"t":"你好","sub":"Hello"},{"s":-5,"e":500,"t":"前"}])");

  // Only the last extension is replaced, so the name keeps its inner dot: Film.Part1.mkv gives
  // Film.Part1.srt. The "sub" text becomes a second line of its cue, a start of -5 ms is written
  // as 0, and the cues keep the order of the cache file although the second starts earlier.
  auto r = get("/api/admin/subs/export?root=movies&path=Film.Part1.mkv&track=ai:bi:zh-CN");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Film.Part1.srt\"");
  EXPECT_EQ(r.body,
            "1\n00:00:01,000 --> 00:00:02,000\n你好\nHello\n\n"
            "2\n00:00:00,000 --> 00:00:00,500\n前\n\n");

  // An ASS file is converted on the way out, so the download is SRT whatever the format of the
  // track.
  r = get("/api/admin/subs/export?root=movies&path=Film.Part1.mkv&track=ext:Film.Part1.chs.ass");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1\n00:00:07,000 --> 00:00:08,500\nHello, world\nbye\n\n");

  // A quote in the video's name cannot end the header parameter early.
  r = get("/api/admin/subs/export?root=movies&path=Quote%22d.mkv&track=ext:Quote%22d.srt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Quote_d.srt\"");

  // The cache directory exists but has no original track, which is a 404. A path that climbs out
  // of the root is a 400 instead, a fault of the request and not of the track.
  r = get("/api/admin/subs/export?root=movies&path=Film.Part1.mkv&track=ai:orig");
  EXPECT_EQ(r.status, 404);
  r = get("/api/admin/subs/export?root=movies&path=../Film.Part1.mkv&track=ai:orig");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid path\n");
}

TEST_F(SubTracksHttpTest, MalformedQueriesGetClearErrors) {
  lib.write("movies/Movie.mkv", "video bytes");
  lib.write("movies/Movie.srt", kSrt);
  lib.write("movies/notes.txt", kSrt);  // valid subtitle text under another extension
  lib.mkdir("movies/folder.srt");
  // Opening a pipe for reading normally blocks until a writer appears, so the server has to refuse
  // it by its type and not by trying to read it.
  testing::makeFifo(lib.sub("movies/pipe.srt"));
  // Just over the cap, without writing 16 MiB.
  std::filesystem::resize_file(fsPath(lib.write("movies/huge.srt", "")), (16 << 20) + 1);
  lib.write("outside.srt", kSrt);  // beside the root's folder
  start();
  // Two kinds of damage with different errors: this one is no JSON at all, while the next is valid
  // JSON whose start time is text and fails as a malformed cue.
  writeCache("Movie.mkv", "cues.orig.json", "{broken");
  writeCache("Movie.mkv", "cues.tr.de.json", R"([{"s":"late"}])");

  // One request with the plain-text error it must get. The bodies are given without their final
  // newline. The looser forms exist because some messages contain a temporary path or the JSON
  // parser's own wording.
  struct Case {
    std::string target;
    int status;
    // Exact; or, after a leading "...", the ending; or, after a leading "*", a part.
    std::string body;
  };
  const std::string subs = "/api/subs?";
  // Ends in "track=", so a case adds only the id, and the case that adds nothing tests an empty
  // one.
  const std::string cues = "/api/subs/cues?root=movies&path=Movie.mkv&track=";
  // A bad root or video path gives 400, and a track that cannot be named or loaded gives 404.
  // "%5C" arrives as a backslash and "%00" as a zero byte, which must not cut a name short:
  // "notes.txt%00.srt" is neither notes.txt nor a subtitle file. "ai:tr:en.json" is a valid
  // language, hence the doubled extension in the file it looks for.
  const std::vector<Case> cases = {
      // The video's name: every endpoint resolves it the same way.
      {subs + "path=Movie.mkv", 400, "unknown root"},
      {subs + "root=nope&path=Movie.mkv", 400, "unknown root"},
      {subs + "root=movies", 400, "invalid path"},
      {subs + "root=movies&path=", 400, "invalid path"},
      {subs + "root=movies&path=/", 400, "invalid path"},
      {subs + "root=movies&path=../outside.mkv", 400, "invalid path"},
      {subs + "root=movies&path=..%5C..%5Cetc%5Cpasswd", 400, "invalid path"},
      {subs + "root=movies&path=C:/x.mkv", 400, "invalid path"},
      {subs + "root=movies&path=//server/share/x.mkv", 400, "invalid path"},
      {subs + "root=movies&path=Movie.mkv%00.srt", 400, "invalid path"},
      {"/api/subs/cues?root=movies&track=ext:Movie.srt", 400, "invalid path"},
      {"/api/subs/cues?path=Movie.mkv&track=ext:Movie.srt", 400, "unknown root"},
      {"/api/subs/cues?root=movies&path=../outside.srt&track=ext:outside.srt", 400, "invalid path"},
      // Identifiers of no known form, and languages that could form a path.
      {cues, 404, "unknown track id"},
      {cues + "AI:ORIG", 404, "unknown track id"},
      {cues + "ai:orig2", 404, "unknown track id"},
      {cues + "ai:xx:en", 404, "unknown track id"},
      {cues + "ai:tr:", 404, "unknown track id"},
      {cues + "ai:tr:../../../etc/passwd", 404, "unknown track id"},
      {cues + "ai:bi:zh%2FCN", 404, "unknown track id"},
      {cues + "ai:bi:zh%5CCN", 404, "unknown track id"},
      {cues + "ai:tr:..", 404, "unknown track id"},
      {cues + "ai:tr:en%00", 404, "unknown track id"},
      {cues + "ai:tr:en.json", 404, "...cues.tr.en.json.json: No such file or directory"},
      {cues + "Movie.srt", 404, "unknown track id"},
      // Cache files that are missing or not valid.
      {cues + "ai:tr:fr", 404, "...cues.tr.fr.json: No such file or directory"},
      {cues + "ai:orig", 404, "*parse error"},
      {cues + "ai:tr:de", 404, "cue: malformed"},
      // External files: only subtitle files in the video's folder, within the size cap.
      {cues + "ext:", 404, "not a subtitle file"},
      {cues + "ext:notes.txt", 404, "not a subtitle file"},
      {cues + "ext:notes.txt%00.srt", 404, "not a subtitle file"},
      {cues + "ext:..", 404, "not a subtitle file"},
      {cues + "ext:Movie.srt/", 404, "not a subtitle file"},
      {cues + "ext:folder.srt", 404, "not a regular file"},
      {cues + "ext:pipe.srt", 404, "not a regular file"},
      {cues + "ext:huge.srt", 404, "file too large"},
      {cues + "ext:../../outside.srt", 404, "...movies/outside.srt: No such file or directory"},
      {cues + "ext:missing.srt", 404, "...movies/missing.srt: No such file or directory"},
      // A video that cannot be read has no cache.
      {"/api/subs/cues?root=movies&path=Gone.mkv&track=ai:orig", 404,
       "...Gone.mkv: No such file or directory"},
      {"/api/admin/subs/export?root=movies&path=Gone.mkv&track=ai:orig", 404,
       "...Gone.mkv: No such file or directory"},
      {"/api/admin/subs/export?root=movies&path=Movie.mkv", 404, "unknown track id"},
      {"/api/admin/subs/export?root=movies&track=ext:Movie.srt", 400, "invalid path"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    // The marker is cut off before comparing. This form ignores the newline; the other two demand
    // it.
    if (c.body.starts_with("*")) {
      EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << c.target << ": " << r.body;
    } else if (c.body.starts_with("...")) {
      EXPECT_TRUE(r.body.ends_with(c.body.substr(3) + "\n")) << c.target << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body + "\n") << c.target;
    }
  }
  // A video without a cache still lists its files; one that cannot be read lists its files too.
  EXPECT_EQ(getJSON("/api/subs?root=movies&path=Gone.mkv")["tracks"].is_null(), true);
  // The server is still serving after all of that.
  EXPECT_EQ(getJSON("/api/subs/cues?root=movies&path=Movie.mkv&track=ext:Movie.srt")["cues"].size(),
            2u);
}

// The route rules, checked in-process where the peer address can be chosen.
TEST(SubTrackRoutesTest, ExportIsLoopbackOnlyAndOnlyTheListingCountsAsAVisit) {
  // Has no configured roots, so "unknown root" is the sign that a request got past the route's
  // guards to its handler.
  Server s("");
  // The routes work on s itself, as the log checks below show, so it is declared first and
  // outlives them.
  Router router = routes(s);
  // Every call sends the same query, so differences between replies come from the path and the
  // peer alone. Over a real connection from this machine the peer could not be given a headset's
  // address.
  auto call = [&](const std::string& path, const std::string& peer) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.query = {{"root", "movies"}, {"path", "Movie.mkv"}, {"track", "ai:orig"}};
    req.peer = peer;
    Response w;
    router.dispatch(req, w);
    return w;
  };
  Response w = call("/api/admin/subs/export", "192.168.1.5:4000");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "localhost only\n");
  EXPECT_EQ(call("/api/admin/subs/export", "[::1]:4000").body, "unknown root\n");

  // The log is still empty after this, which also covers the export calls before it.
  w = call("/api/subs/cues", "192.168.1.50:5000");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_TRUE(s.log.snapshot().empty());

  // Same peer and same failing query as before; only the route differs. The visit is logged even
  // though the request itself ends in a 400.
  w = call("/api/subs", "192.168.1.50:5000");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  auto logs = s.log.snapshot();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Msg, "Quest 头显已连接 (192.168.1.50 · subs)");
}

}  // namespace
}  // namespace kelloma
