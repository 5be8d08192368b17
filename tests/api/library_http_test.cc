// The headset's library endpoints against the real server on a temporary library.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/fs_path.h"
#include "platform/process_runner.h"
#include "robustness/hostile_wire.h"
#include "subtitles/sub_cache.h"
#include "support/fake_engines.h"
#include "support/file_edits.h"
#include "support/http_client.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/stand_in_program.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::httpPost;
using testing::httpRequest;

using testing::setModTime;

// The reply, or status 0 when none came within a minute: the server is stuck in a walk.
testing::HttpReply replyWithin(int port, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  return testing::httpRequestWithin(std::chrono::minutes(1), port, method, target, body);
}

// The lines of a file that end with text.
int linesEndingWith(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.ends_with(text) ? 1 : 0;
  return n;
}

// Polls cond until it holds or a minute passes.
template <typename F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LibraryHttpTest : public ::testing::Test {
 protected:
  // Writes the config for roots (id, folder under the library) and starts the server.
  void start(const std::vector<std::pair<std::string, std::string>>& roots,
             std::map<std::string, std::string> env = {}) {
    json cfg{{"hostName", "Den"}, {"roots", json::array()}};
    for (const auto& [id, dir] : roots) {
      cfg["roots"].push_back({{"id", id}, {"label", id}, {"dir", lib.mkdir(dir)}});
    }
    home = tmp.mkdir("home");
    tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
    testing::ServerProcess::Options opts;
    opts.home = home;
    opts.env = std::move(env);
    server = std::make_unique<testing::ServerProcess>(opts);
  }
  int port() const { return server->port(); }
  json getJSON(const std::string& target) {
    auto r = httpGet(port(), target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Installs an ffprobe in front of the real tools that runs script; the start() env for it.
  std::map<std::string, std::string> standInFFprobe(const std::string& script) {
    probeTools.add("ffprobe", "#!/bin/sh\n" + script);
    return {{"PATH", probeTools.pathEnv()}};
  }
  // A stand-in ffprobe script's line that notes the probed file (the last argument) in log.
  static std::string noteProbedFile(const std::string& log) {
    return "for a; do last=$a; done\necho \"$last\" >> '" + testing::pathForScripts(log) + "'\n";
  }
  // The relative paths of a listing's entries.
  static std::set<std::string> relPaths(const json& list) {
    std::set<std::string> out;
    for (const auto& e : list["entries"]) out.insert(e["relPath"].get<std::string>());
    return out;
  }
  // The entry of a listing with that name.
  static json entryNamed(const json& list, const std::string& name) {
    for (const auto& e : list["entries"]) {
      if (e["name"] == name) return e;
    }
    return json();
  }

  testing::TempDir tmp;
  testing::StandInTools probeTools;
  testing::TempDir lib;
  std::string home;
  std::unique_ptr<testing::ServerProcess> server;
};

// Listings read a folder's subtitle files once for all of its videos; the flag must still follow
// the per-video rule of hasExternalSubFile exactly, in folder and in flat listings.
TEST_F(LibraryHttpTest, SubtitleFlagOfLooseVideosFollowsTheFileRule) {
  struct Case {
    const char* video;
    const char* beside;  // a file next to it; a trailing "/" makes it a folder
    bool want;
  } cases[] = {
      {"Alpha.mp4", "alpha.EN.srt", true}, {"Beta.mp4", "Beta.srt/", false},
      {"Gamma.mp4", ".Gamma.srt", false},  {"Delta.mkv", "Delta.mkv.ssa", true},
      {"Eps.mp4", "Eps_en.srt", false},    {"Zeta.mp4", "ZETA.vtt", true},
      {"Eta.mp4", "Eta.srt.txt", false},   {"Theta 2.mp4", "Theta.srt", false},
  };
  for (const auto& c : cases) {
    lib.write(std::string("movies/Mixed/") + c.video, "x");
    std::string beside = std::string("movies/Mixed/") + c.beside;
    if (beside.back() == '/') {
      lib.mkdir(beside);
    } else {
      lib.write(beside, "x");
    }
  }
  start({{"movies", "movies"}});
  json folder = getJSON("/api/list?root=movies&path=Mixed");
  json flat = getJSON("/api/list?root=movies&mode=flat");
  ASSERT_EQ(folder["entries"].size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    std::string name = std::filesystem::path(c.video).stem().string();
    ASSERT_EQ(hasExternalSubFile(lib.sub(std::string("movies/Mixed/") + c.video)), c.want);
    EXPECT_EQ(entryNamed(folder, name).value("hasSub", false), c.want);
    EXPECT_EQ(entryNamed(flat, name).value("hasSub", false), c.want);
  }
}

// Generated subtitles count too; a listing reads the cache's folders once, so a video whose
// cache folder lacks the cue list, or another video's folder, must not count.
TEST_F(LibraryHttpTest, SubtitleFlagFollowsTheCacheInEveryListing) {
  std::string generated = lib.write("movies/Gen/Generated.mp4", "generated");
  std::string metaOnly = lib.write("movies/Gen/MetaOnly.mp4", "meta only");
  lib.write("movies/Gen/Plain.mp4", "plain");
  std::string single = lib.write("movies/Lone Film/Lone.mp4", "lone");
  std::string subs = tmp.mkdir("home/.local/share/kelloma/subs");
  auto cacheFile = [&](const std::string& video, const char* file) {
    auto dir = cacheDirForFile(subs, video);
    ASSERT_TRUE(dir.ok());
    tmp.write("home/.local/share/kelloma/subs/" + dir->Fingerprint + "/" + file, "[]");
  };
  cacheFile(generated, "cues.orig.json");
  cacheFile(metaOnly, "meta.json");
  cacheFile(single, "cues.orig.json");
  start({{"movies", "movies"}});
  json folder = getJSON("/api/list?root=movies&path=Gen");
  json flat = getJSON("/api/list?root=movies&mode=flat");
  json all = getJSON("/api/list?root=all");
  for (const json* list : {&folder, &flat, &all}) {
    ASSERT_EQ((*list)["entries"].size(), 4u - (list == &folder)) << list->dump();
    EXPECT_EQ(entryNamed(*list, "Generated").value("hasSub", false), true);
    EXPECT_EQ(entryNamed(*list, "MetaOnly").value("hasSub", false), false);
    EXPECT_EQ(entryNamed(*list, "Plain").value("hasSub", false), false);
  }
  EXPECT_EQ(entryNamed(getJSON("/api/list?root=movies"), "Lone Film").value("hasSub", false), true)
      << "a collapsed film";
}

TEST_F(LibraryHttpTest, FolderListingCollapsesFilmsAndHidesTheRest) {
  lib.write("movies/Ocean Trip 8K/OT_8K_60fps.mp4", "x");
  lib.write("movies/Ocean Trip 8K/readme.txt", "x");
  lib.write("movies/Clips/Mountain Sunrise.mp4", "x");
  lib.write("movies/Saga/Movie.part2.mkv", "xx");
  lib.write("movies/Saga/Movie.part1.mkv", "xxx");
  lib.write("movies/Mixed/Alpha.mp4", "x");
  lib.write("movies/Mixed/Beta.mp4", "x");
  lib.write("movies/Nested/Inner/a.mp4", "x");
  lib.write("movies/Nested/b.mp4", "x");
  lib.mkdir("movies/Empty/Deeper");
  lib.write("movies/TextOnly/notes.txt", "x");
  lib.write("movies/.hidden.mp4", "x");
  lib.write("movies/$RECYCLE.BIN/gone.mp4", "x");
  lib.write("movies/Lone.Film.2019.1080p.BluRay.x264.mkv", "xxxx");
  lib.write("movies/Lone.Film.2019.1080p.BluRay.x264.en.srt",
            "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  lib.write("movies/Saga/Movie.part2.srt", "x");
  lib.write("movies/cover.jpg", "x");
  start({{"movies", "movies"}});

  json list = getJSON("/api/list?root=movies");
  EXPECT_EQ(list["mode"], "folder");
  EXPECT_EQ(list["path"], "");
  EXPECT_EQ(list["root"], "movies");
  std::vector<std::string> names;
  for (const auto& e : list["entries"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Lone Film 2019", "Mixed", "Mountain Sunrise",
                                             "Nested", "Ocean Trip", "Saga"}));
  // Folders come first.
  EXPECT_TRUE(list["entries"][0]["isDir"].get<bool>());
  EXPECT_TRUE(list["entries"][1]["isDir"].get<bool>());
  EXPECT_FALSE(list["entries"][2]["isDir"].get<bool>());

  json ocean = entryNamed(list, "Ocean Trip");
  EXPECT_EQ(ocean["relPath"], "Ocean Trip 8K/OT_8K_60fps.mp4");
  EXPECT_EQ(ocean["parts"], 1);
  EXPECT_EQ(ocean["mediaUrl"], "/api/media?path=Ocean+Trip+8K%2FOT_8K_60fps.mp4&root=movies");
  EXPECT_EQ(ocean["thumbUrl"], "/api/thumb?path=Ocean+Trip+8K%2FOT_8K_60fps.mp4&root=movies");
  EXPECT_FALSE(ocean.contains("width"));
  EXPECT_FALSE(ocean.contains("hasSub"));
  EXPECT_EQ(entryNamed(list, "Lone Film 2019")["hasSub"], true);

  json saga = entryNamed(list, "Saga");
  EXPECT_EQ(saga["parts"], 2);
  EXPECT_EQ(saga["size"], 5);
  EXPECT_EQ(saga["relPath"], "Saga/Movie.part1.mkv");
  EXPECT_EQ(saga["hasSub"], true);  // the second part has subtitles
  EXPECT_EQ(saga["partPaths"], json({"Saga/Movie.part1.mkv", "Saga/Movie.part2.mkv"}));
  EXPECT_EQ(saga["partDurations"], json({0.0, 0.0}));
  EXPECT_EQ(saga["partMediaUrls"][1], "/api/media?path=Saga%2FMovie.part2.mkv&root=movies");

  json mixed = entryNamed(list, "Mixed");
  EXPECT_EQ(mixed["isDir"], true);
  EXPECT_EQ(mixed["videoCount"], 2);
  EXPECT_FALSE(mixed.contains("parts"));
  EXPECT_FALSE(mixed.contains("mediaUrl"));
  EXPECT_EQ(entryNamed(list, "Nested")["videoCount"], 2);

  // Inside a folder; the flat mode; the video count of ping.
  json nested = getJSON("/api/list?root=movies&path=Nested");
  EXPECT_EQ(nested["path"], "Nested");
  EXPECT_EQ(nested["entries"].size(), 2u);
  json flat = getJSON("/api/list?root=movies&mode=flat");
  EXPECT_EQ(flat["mode"], "flat");
  EXPECT_EQ(flat["entries"].size(), 8u);  // Saga once, Mixed twice, Nested twice
  for (const auto& e : flat["entries"]) EXPECT_FALSE(e["isDir"].get<bool>());
  json ping = getJSON("/api/ping");
  EXPECT_EQ(ping, json::parse(R"({"name":"Den","ok":true,
                                  "roots":[{"id":"movies","label":"movies","videoCount":8}]})"));
}

TEST_F(LibraryHttpTest, FlatListsSortNewestFirstAcrossRoots) {
  setModTime(lib.write("a/old.mp4", "x"), 1000);
  setModTime(lib.write("a/new.mp4", "x"), 3000);
  setModTime(lib.write("b/tie b.mp4", "x"), 2000);
  setModTime(lib.write("b/tie a.mp4", "x"), 2000);
  start({{"a", "a"}, {"b", "b"}});
  json all = getJSON("/api/list?root=all&path=ignored&mode=folder");
  EXPECT_EQ(all["root"], "all");
  EXPECT_EQ(all["mode"], "flat");
  EXPECT_EQ(all["path"], "");
  std::vector<std::string> order;
  for (const auto& e : all["entries"]) order.push_back(e["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "tie a", "tie b", "old"}));
  EXPECT_EQ(all["entries"][0]["rootId"], "a");
  // No "root" means the first root.
  EXPECT_EQ(getJSON("/api/list")["root"], "a");
}

TEST_F(LibraryHttpTest, ListingErrorsAndEmptyLibraries) {
  start({});
  EXPECT_EQ(getJSON("/api/list?root=all"),
            json::parse(R"({"entries":[],"mode":"flat","path":"","root":"all"})"));
  EXPECT_EQ(getJSON("/api/ping")["roots"], json::array());
  auto r = httpGet(port(), "/api/list");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unknown root\n");
}

TEST_F(LibraryHttpTest, ListingErrors) {
  lib.write("m/a.mp4", "x");
  start({{"m", "m"}});
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/list?root=zz", 400, "unknown root\n"},
      {"/api/list?root=m&path=../etc", 400, "invalid path\n"},
      {"/api/list?root=m&path=C:/Windows", 400, "invalid path\n"},
      {"/api/list?root=m&path=missing", 404, nullptr},
      {"/api/list?root=m&path=a.mp4", 404, nullptr},
      {"/api/list?root=m&path=%zz", 200, nullptr},  // a malformed escape drops the pair
  };
  for (const auto& c : cases) {
    auto r = httpGet(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

TEST_F(LibraryHttpTest, MediaServesRangesAndRefusesWhatIsNoFile) {
  std::string content;
  for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>(i % 251));
  lib.write("m/clip.MKV", content);
  lib.mkdir("m/folder");
  start({{"m", "m"}});
  auto whole = httpGet(port(), "/api/media?root=m&path=clip.MKV");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type"), "video/x-matroska");
  auto part = httpRequest(port(), "GET", "/api/media?root=m&path=clip.MKV", "",
                          {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(100, 100));
  auto head = httpRequest(port(), "HEAD", "/api/media?root=m&path=clip.MKV");
  EXPECT_EQ(head.header("Content-Length"), "300");
  EXPECT_EQ(head.body, "");
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/media?root=m&path=folder", 400, "not a file\n"},
      {"/api/media?root=m&path=", 400, "not a file\n"},
      {"/api/media?root=m&path=nope.mp4", 404, "not found\n"},
      {"/api/media?root=m&path=../../etc/passwd", 400, "invalid path\n"},
      {"/api/media?root=x&path=clip.MKV", 400, "unknown root\n"},
  };
  for (const auto& c : cases) {
    auto r = httpGet(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// Files keep whatever time their file system gives them: a zeroed FILETIME (1601), copies dated
// before 1970, damaged media dated past 3000. Each is listed, played and given a thumbnail with
// the time as it is; HTTP dates it wherever its four-digit years reach.
TEST_F(LibraryHttpTest, FilesOfAnyTimeAreListedPlayedAndThumbnailed) {
  std::string dir = lib.mkdir("m");
  const std::string video = dir + "/v.mp4";
  testing::makeVideo(video, 3);
  start({{"m", "m"}});
  struct Case {
    int64_t modUnix;
    const char* lastModified;  // empty: none
  } cases[] = {
      {-11644473599, "Mon, 01 Jan 1601 00:00:01 GMT"},
      {-315619200, "Fri, 01 Jan 1960 00:00:00 GMT"},
      {0, ""},  // the epoch stands for an unknown time
      {9223372800, "Sat, 12 Apr 2262 00:00:00 GMT"},
      {35659353600, "Mon, 01 Jan 3100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modUnix);
    setModTime(video, c.modUnix);
    // ext4 keeps 1901 to 2446 only, and Wine keeps what its host's file system keeps.
    if (readFileInfo(video)->ModUnix != c.modUnix) continue;
    auto media = httpGet(port(), "/api/media?root=m&path=v.mp4");
    EXPECT_EQ(media.status, 200);
    EXPECT_EQ(media.header("Last-Modified"), c.lastModified);
    auto listed = getJSON("/api/list?root=m");
    EXPECT_EQ(listed["entries"][0]["mtime"], c.modUnix) << listed.dump();
    EXPECT_EQ(httpGet(port(), "/api/thumb?root=m&path=v.mp4").status, 200);
  }
  // The server lived through all of them.
  EXPECT_EQ(httpGet(port(), "/api/ping").status, 200);
}

TEST_F(LibraryHttpTest, RealPlayersProbeAndSeekThroughTheMediaURL) {
  std::string dir = lib.mkdir("m");
  testing::makeVideo(dir + "/real.mp4", 6, 320, 180);
  start({{"m", "m"}});
  std::string url =
      "http://127.0.0.1:" + std::to_string(port()) + "/api/media?root=m&path=real.mp4";
  EXPECT_EQ(testing::frameSize(url), std::make_pair(320, 180));
  // Seeking to 4 s over HTTP decodes a frame: ffmpeg reads it with range requests.
  std::string frame = tmp.sub("frame.png");
  testing::runFFmpeg({"-ss", "4", "-i", url, "-frames:v", "1", frame});
  EXPECT_EQ(testing::frameSize(frame), std::make_pair(320, 180));
}

TEST_F(LibraryHttpTest, ProgressAndRecent) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) lib.write(std::string("m/") + name, "x");
  start({{"m", "m"}});
  auto post = [&](const std::string& body) { return httpPost(port(), "/api/progress", body); };

  auto ok = post(R"({"root":"m","path":"a.mp4","progressMs":5000,"durationMs":600000})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(getJSON("/api/recent")["entries"], json::array());  // below 10 s

  post(R"({"root":"m","path":"a.mp4","progressMs":12000,"projection":"vr180_sbs"})");
  json recent = getJSON("/api/recent");
  ASSERT_EQ(recent["entries"].size(), 1u);
  EXPECT_EQ(recent["entries"][0]["progressMs"], 12000);
  EXPECT_EQ(recent["entries"][0]["projection"], "vr180_sbs");
  EXPECT_EQ(recent["entries"][0]["durationSec"], 600.0);  // the stored duration was kept

  // Over 0.95 of the duration: finished, gone from the list.
  post(R"({"root":"m","path":"a.mp4","progressMs":590000,"durationMs":0,"projection":""})");
  EXPECT_EQ(getJSON("/api/recent")["entries"], json::array());
  json state = json::parse(*readFile(server->dataDir() + "/state.json"));
  EXPECT_EQ(state["m/a.mp4"]["projection"], "vr180_sbs");
  EXPECT_EQ(state["m/a.mp4"]["durationMs"], 600000);

  // A negative position leaves the stored one; none at all sets 0.
  post(R"({"root":"m","path":"b.mp4","progressMs":20000})");
  post(R"({"root":"m","path":"b.mp4","progressMs":-1})");
  EXPECT_EQ(json::parse(*readFile(server->dataDir() + "/state.json"))["m/b.mp4"]["progressMs"],
            20000);
  post(R"({"root":"m","path":"b.mp4"})");
  EXPECT_EQ(json::parse(*readFile(server->dataDir() + "/state.json"))["m/b.mp4"]["progressMs"], 0);

  struct Bad {
    const char* method;
    const char* body;
    int status;
    const char* text;
  } bad[] = {
      {"GET", "", 405, "POST required\n"},
      {"PUT", "{}", 405, "POST required\n"},
      {"POST", "{not json", 400, nullptr},
      {"POST", "", 400, nullptr},
      {"POST", R"({"root":"m","path":"a.mp4","progressMs":"12"})", 400, nullptr},
      {"POST", R"({"root":"m","path":"../x"})", 400, "invalid path\n"},
      {"POST", R"({"root":"q","path":"a.mp4"})", 400, "unknown root\n"},
  };
  for (const auto& b : bad) {
    auto r = httpRequest(port(), b.method, "/api/progress", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    if (b.text != nullptr) {
      EXPECT_EQ(r.body, b.text) << b.body;
    }
  }
}

TEST_F(LibraryHttpTest, RecentLimitsSkipsDeletedFilesAndKeepsKeyOrderWithinASecond) {
  // Ten unfinished videos with distinct times, newest = v9.
  json state = json::object();
  for (int i = 0; i < 10; ++i) {
    std::string name = "v" + std::to_string(i) + ".mp4";
    lib.write("m/" + name, "x");
    state["m/" + name] = {{"progressMs", 60000}, {"durationMs", 0}, {"updatedAt", 1000 + i}};
  }
  state["m/same b.mp4"] = {{"progressMs", 60000}, {"durationMs", 0}, {"updatedAt", 500}};
  state["m/same a.mp4"] = {{"progressMs", 60000}, {"durationMs", 0}, {"updatedAt", 500}};
  lib.write("m/same a.mp4", "x");
  lib.write("m/same b.mp4", "x");
  tmp.write("home/.local/share/kelloma/state.json", state.dump());
  start({{"m", "m"}});
  auto names = [&](const std::string& target) {
    std::vector<std::string> out;
    json reply = getJSON(target);
    for (const auto& e : reply["entries"]) out.push_back(e["relPath"]);
    return out;
  };
  EXPECT_EQ(names("/api/recent"), (std::vector<std::string>{"v9.mp4", "v8.mp4", "v7.mp4"}));
  for (const char* limit : {"0", "31", "-1", "x", ""}) {
    EXPECT_EQ(names(std::string("/api/recent?limit=") + limit).size(), 3u) << limit;
  }
  EXPECT_EQ(names("/api/recent?limit=30").size(), 12u);
  EXPECT_EQ(names("/api/recent?limit=12").back(), "same b.mp4");
  EXPECT_EQ(names("/api/recent?limit=12")[10], "same a.mp4");
  for (const char* gone : {"v9.mp4", "v8.mp4", "v7.mp4"})
    ::unlink(lib.sub(std::string("m/") + gone).c_str());
  EXPECT_EQ(names("/api/recent"), (std::vector<std::string>{"v6.mp4", "v5.mp4", "v4.mp4"}));
}

TEST_F(LibraryHttpTest, RecentShowsTheFilmOfACollapsedFolder) {
  lib.write("m/Saga/Movie.part1.mkv", "x");
  lib.write("m/Saga/Movie.part2.mkv", "x");
  json state{
      {"m/Saga/Movie.part1.mkv", {{"progressMs", 60000}, {"durationMs", 0}, {"updatedAt", 2}}},
      {"m/Saga/Movie.part2.mkv", {{"progressMs", 60000}, {"durationMs", 0}, {"updatedAt", 1}}}};
  tmp.write("home/.local/share/kelloma/state.json", state.dump());
  start({{"m", "m"}});
  json recent = getJSON("/api/recent");
  ASSERT_EQ(recent["entries"].size(), 2u);
  EXPECT_EQ(recent["entries"][0]["name"], "Saga");
  EXPECT_EQ(recent["entries"][0]["parts"], 2);
  EXPECT_EQ(recent["entries"][1]["relPath"], "Saga/Movie.part2.mkv");
  EXPECT_EQ(recent["entries"][1]["parts"], 1);
}

TEST_F(LibraryHttpTest, ThumbnailsShowTheLeftEyeAndAreMadeOnce) {
  std::string dir = lib.mkdir("m");
  testing::makeSplitColourVideo(dir + "/Trip_SBS.mp4", 3, 1280, 360, "red", "blue");
  start({{"m", "m"}});
  auto first = httpGet(port(), "/api/thumb?root=m&path=Trip_SBS.mp4");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "public, max-age=86400");
  std::string jpeg = tmp.write("thumb.jpg", first.body);
  EXPECT_EQ(testing::frameSize(jpeg), std::make_pair(480, 270));
  auto rgb = testing::averageColour(jpeg);
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[2], 60);
  // The 3-second video is shorter than the 15-second seek: the retry at 1 second made it.
  std::vector<std::string> thumbs;
  for (const auto& e : std::filesystem::directory_iterator(server->dataDir() + "/thumbs")) {
    thumbs.push_back(pathText(e.path().filename()));
  }
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_TRUE(thumbs[0].ends_with(".jpg"));
  EXPECT_EQ(thumbs[0].size(), 44u);

  // The second request is answered from the file, conditional requests included.
  auto again = httpRequest(port(), "GET", "/api/thumb?root=m&path=Trip_SBS.mp4", "",
                           {{"If-Modified-Since", first.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  // A touched video gets a new thumbnail under a new name.
  setModTime(dir + "/Trip_SBS.mp4", 1600000000);
  EXPECT_EQ(httpGet(port(), "/api/thumb?root=m&path=Trip_SBS.mp4").status, 200);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(server->dataDir() + "/thumbs"),
                          std::filesystem::directory_iterator()),
            2);

  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/thumb?root=m&path=missing.mp4", 404, "not found\n"},
      {"/api/thumb?root=m&path=", 404, "not found\n"},
      {"/api/thumb?root=m&path=../x.mp4", 400, "invalid path\n"},
  };
  for (const auto& c : cases) {
    auto r = httpGet(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  lib.write("m/broken.mp4", "not a video at all");
  auto broken = httpGet(port(), "/api/thumb?root=m&path=broken.mp4");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.body, "thumb failed\n");
}

// A headset that scrolls on abandons the thumbnails it asked for: their runs must give the three
// slots back at once, or the thumbnails now on screen queue behind them for up to 18 seconds.
TEST_F(LibraryHttpTest, AbandonedThumbnailRunsEndWithTheirClients) {
  testing::makeVideo(lib.mkdir("m") + "/shown.mp4", 3, 160, 90);
  for (int i = 0; i < 3; ++i) lib.write("m/skipped" + std::to_string(i) + ".mp4", "x");
  testing::StandInTools tools;
  std::string runs = tools.file("runs");
  // An ffmpeg that hangs on the skipped videos and is the real one for the rest.
  tools.add("ffmpeg", "#!/bin/sh\ncase \"$*\" in *skipped*)\n  echo \"$*\" >> '" +
                          testing::pathForScripts(runs) + "'\n  sleep 1000\nesac\nexec " +
                          testing::realToolForScripts("ffmpeg") + " \"$@\"\n");
  start({{"m", "m"}}, {{"PATH", tools.pathEnv()}});
  std::vector<std::unique_ptr<testing::WireConnection>> scrolledPast;
  for (int i = 0; i < 3; ++i) {
    scrolledPast.push_back(std::make_unique<testing::WireConnection>(port()));
    EXPECT_TRUE(scrolledPast.back()->send("GET /api/thumb?root=m&path=skipped" + std::to_string(i) +
                                          ".mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readLines(runs).size() == 3; }));
  for (auto& conn : scrolledPast) conn->close();

  auto shown = httpGet(port(), "/api/thumb?root=m&path=shown.mp4");
  EXPECT_EQ(shown.status, 200) << shown.body;
  // The abandoned runs were killed, not retried at the earlier seek.
  EXPECT_EQ(testing::readLines(runs).size(), 3u);
  EXPECT_TRUE(testing::waitUntilNoneMention(tools.bin()));
  for (int pid : testing::processesMentioning(tools.bin())) testing::killProcessTree(pid);
}

// Requests that arrive together for a thumbnail not made yet get one run and the same picture.
TEST_F(LibraryHttpTest, RequestsTogetherForANewThumbnailShareOneRun) {
  testing::makeVideo(lib.mkdir("m") + "/v.mp4", 3, 320, 180);
  testing::StandInTools tools;
  std::string runs = tools.file("runs");
  std::string go = tools.file("go");
  // The real ffmpeg, held back until the test lets it go.
  tools.add("ffmpeg", "#!/bin/sh\necho \"$*\" >> '" + testing::pathForScripts(runs) +
                          "'\nwhile [ ! -e '" + testing::pathForScripts(go) +
                          "' ]; do sleep 0.05; done\nexec " +
                          testing::realToolForScripts("ffmpeg") + " \"$@\"\n");
  start({{"m", "m"}}, {{"PATH", tools.pathEnv()}});
  std::vector<testing::HttpReply> replies(3);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = httpGet(port(), "/api/thumb?root=m&path=v.mp4"); });
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::readLines(runs).empty(); }));
  // The other two requests are on their way; runs of their own would start within moments.
  testing::waitUntil([&] { return testing::readLines(runs).size() > 1; }, std::chrono::seconds(1));
  std::ofstream(go).put('\n');
  for (auto& c : clients) c.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, replies[0].body);
  }
  // One making: the seek at 15 s finds nothing in the 3-second video, the retry at 1 s does.
  auto lines = testing::readLines(runs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-ss 15 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-ss 1 "), std::string::npos) << lines[1];
}

TEST_F(LibraryHttpTest, ListingsNeverWaitAndProbeEachVideoOnceAtMostFourAtATime) {
  std::string dir = lib.mkdir("m");
  testing::makeVideo(dir + "/v0.mp4", 1, 160, 90);
  for (int i = 1; i < 8; ++i) {
    std::filesystem::copy_file(dir + "/v0.mp4", dir + "/v" + std::to_string(i) + ".mp4");
  }
  // An ffprobe that notes each run and waits for the gate file before the real one answers.
  std::string log = tmp.sub("probes.log");
  std::string gate = tmp.sub("gate");
  start(
      {{"m", "m"}},
      standInFFprobe("echo \"start $*\" >> '" + testing::pathForScripts(log) + "'\nwhile [ ! -e '" +
                     testing::pathForScripts(gate) + "' ]; do sleep 0.05; done\n" +
                     testing::realToolForScripts("ffprobe") + " \"$@\"\nrc=$?\necho \"end\" >> '" +
                     testing::pathForScripts(log) + "'\nexit $rc\n"));
  // With every probe held at the gate the listings still come, without what the probes find.
  json first = getJSON("/api/list?root=m");
  json second = getJSON("/api/list?root=m");
  ASSERT_EQ(first["entries"].size(), 8u);
  for (const json* listing : {&first, &second}) {
    for (const auto& e : (*listing)["entries"]) EXPECT_FALSE(e.contains("width")) << e.dump();
  }
  // Probes pile up at the gate, as many at once as the server allows.
  EXPECT_TRUE(eventually([&] { return linesEndingWith(log, ".mp4") >= 4; }));
  tmp.write("gate", "");
  ASSERT_TRUE(eventually([&] {
    json list = getJSON("/api/list?root=m");
    bool allProbed = true;
    for (const auto& e : list["entries"]) allProbed = allProbed && e.contains("width");
    return allProbed;
  }));
  json done = getJSON("/api/list?root=m");
  EXPECT_EQ(done["entries"][0]["width"], 160);
  EXPECT_EQ(done["entries"][0]["height"], 90);
  EXPECT_NEAR(done["entries"][0]["durationSec"].get<double>(), 1.0, 0.2);
  // Replay the log: never more than four at once. Two listings start one background probe per
  // video; the start-up pre-warm may probe a video beside its background probe, never more.
  std::ifstream in(log);
  std::string word, rest;
  int running = 0, most = 0;
  std::map<std::string, int> perVideo;
  while (in >> word) {
    std::getline(in, rest);
    if (word == "start") {
      most = std::max(most, ++running);
      perVideo[rest.substr(rest.rfind('/') + 1)]++;
    } else {
      --running;
    }
  }
  EXPECT_EQ(most, 4);
  EXPECT_EQ(perVideo.size(), 8u);
  for (const auto& [video, runs] : perVideo) EXPECT_LE(runs, 2) << video;
  // Metadata saves are merged, so the file follows a little after the listing.
  EXPECT_TRUE(eventually([&] {
    auto text = readFile(server->dataDir() + "/meta.json");
    json meta = text ? json::parse(*text, nullptr, false) : json();
    return meta.is_object() && meta["m/v3.mp4"]["width"] == 160;
  }));
}

TEST_F(LibraryHttpTest, WithoutFFmpegListingsServeAndThumbnailsSaySo) {
  lib.write("m/a.mp4", "x");
  start({{"m", "m"}}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(getJSON("/api/list?root=m")["entries"].size(), 1u);
  auto r = httpGet(port(), "/api/thumb?root=m&path=a.mp4");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "ffmpeg unavailable\n");
  EXPECT_NE(server->stderrText().find("ffmpeg=false"), std::string::npos);
}

// Links to the root itself, from deep down to a folder above, and to a folder outside the root:
// every walk follows each link, enters each folder once and ends, and all of them agree.
TEST_F(LibraryHttpTest, FolderLinksAreFollowedOnceAndCyclesEndEveryWalk) {
  lib.write("m/v1.mp4", "x");
  lib.write("m/deep/a/v2.mp4", "x");
  lib.write("m/deep/a/v3.mp4", "x");
  lib.mkdir("m/deep/a/b");
  lib.write("show/Alpha.mp4", "x");
  lib.write("show/Beta.mp4", "x");
  lib.write("other/x.mp4", "x");
  for (const auto& [target, link] :
       std::vector<std::pair<std::string, std::string>>{{".", "m/l1"},
                                                        {".", "m/l2"},
                                                        {"../..", "m/deep/a/b/up"},
                                                        {lib.sub("show"), "m/linked"},
                                                        {".", "other/self"}}) {
    testing::makeSymlink(target, lib.sub(link));
  }
  std::string log = tmp.sub("probes.log");
  start({{"m", "m"}}, standInFFprobe(noteProbedFile(log) + "exit 1\n"));
  const std::set<std::string> everyVideo{"v1.mp4", "deep/a/v2.mp4", "deep/a/v3.mp4",
                                         "linked/Alpha.mp4", "linked/Beta.mp4"};

  // The start-up pre-warm probes each video once, never again through a link back up.
  std::vector<std::string> probed;
  ASSERT_TRUE(eventually([&] {
    probed.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) probed.push_back(line);
    return probed.size() >= everyVideo.size();
  }));
  std::set<std::string> everyPath;
  for (const auto& rel : everyVideo) everyPath.insert(lib.sub("m/" + rel));
  EXPECT_EQ(std::set<std::string>(probed.begin(), probed.end()), everyPath);
  EXPECT_EQ(probed.size(), everyVideo.size());

  struct Case {
    std::string target;
    std::set<std::string> relPaths;
  } lists[] = {
      {"/api/list?root=m&mode=flat", everyVideo},
      {"/api/list?root=all", everyVideo},
      // A link back to the listed folder is no folder to browse into.
      {"/api/list?root=m", {"v1.mp4", "deep", "linked"}},
      {"/api/list?root=m&path=l1/l2", {"l1/l2/v1.mp4", "l1/l2/deep", "l1/l2/linked"}},
      {"/api/list?root=m&path=deep&mode=flat", {"deep/a/v2.mp4", "deep/a/v3.mp4"}},
      {"/api/list?root=m&path=deep/a/b", {"deep/a/b/up"}},
  };
  for (const auto& c : lists) {
    auto r = replyWithin(port(), "GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.error;
    EXPECT_EQ(relPaths(json::parse(r.body)), c.relPaths) << c.target;
  }
  json folders = getJSON("/api/list?root=m");
  EXPECT_EQ(entryNamed(folders, "deep")["videoCount"], 2);
  EXPECT_EQ(entryNamed(folders, "linked")["videoCount"], 2);
  EXPECT_EQ(getJSON("/api/list?root=m&path=deep/a/b")["entries"][0]["videoCount"], 2);

  auto ping = replyWithin(port(), "GET", "/api/ping");
  ASSERT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(json::parse(ping.body)["roots"][0]["videoCount"], 5);
  auto status = replyWithin(port(), "GET", "/api/admin/status");
  ASSERT_EQ(status.status, 200) << status.error;
  EXPECT_EQ(json::parse(status.body)["totalVideos"], 5);

  // The pre-generation statistics walk the same way: the same five videos.
  json pregen;
  EXPECT_TRUE(eventually([&] {
    pregen = getJSON("/api/admin/status")["subtitles"]["pregen"];
    return pregen["totalParts"] != 0;
  }));
  EXPECT_EQ(pregen["totalParts"], 5);

  auto added = replyWithin(port(), "POST", "/api/admin/roots",
                           json({{"label", "Other"}, {"dir", lib.sub("other")}}).dump());
  ASSERT_EQ(added.status, 200) << added.error << added.body;
  EXPECT_EQ(json::parse(added.body)["roots"][1]["videoCount"], 1);
}

// A flat listing of many unprobed videos queues their probes; it starts no thread per video.
TEST_F(LibraryHttpTest, ManyUnprobedVideosDoNotRaiseTheThreadCount) {
  for (int i = 0; i < 300; ++i) lib.write("m/clip" + std::to_string(i) + ".mp4", "x");
  start({{"m", "m"}}, standInFFprobe("sleep 3\nexit 1\n"));
  const int before = testing::threadCount(server->pid());
  for (const char* target : {"/api/list?root=m&mode=flat", "/api/list?root=all"}) {
    EXPECT_EQ(getJSON(target)["entries"].size(), 300u);
    // Four probe workers and a connection or two beside what ran before.
    EXPECT_LE(testing::threadCount(server->pid()), before + 8) << target;
  }
}

// A file that ffprobe cannot read costs one run while it stays the same, however often it is
// listed; once it changes it is probed again.
TEST_F(LibraryHttpTest, FailedProbesAreNotRepeatedUntilTheFileChanges) {
  const int kBroken = 6;
  for (int i = 0; i < kBroken; ++i) lib.write("m/broken" + std::to_string(i) + ".mp4", "x");
  std::string log = tmp.sub("probes.log");
  start({{"m", "m"}}, standInFFprobe(noteProbedFile(log) + "exit 1\n"));
  auto probes = [&](int i) { return linesEndingWith(log, "/broken" + std::to_string(i) + ".mp4"); };
  getJSON("/api/list?root=m");
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kBroken; ++i) {
      if (probes(i) == 0) return false;
    }
    return true;
  }));
  for (const char* target : {"/api/list?root=m", "/api/list?root=m&mode=flat", "/api/list?root=all",
                             "/api/list?root=m"}) {
    getJSON(target);
  }
  // A changed file is probed again; its run comes after any the listings above had queued.
  setModTime(lib.sub("m/broken0.mp4"), 1600000000);
  getJSON("/api/list?root=m");
  ASSERT_TRUE(eventually([&] { return probes(0) >= 2; }));
  EXPECT_EQ(probes(0), 2);
  for (int i = 1; i < kBroken; ++i) EXPECT_EQ(probes(i), 1) << i;
}

}  // namespace
}  // namespace kelloma
