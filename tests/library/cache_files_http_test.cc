// The metadata and playback-state files against the real server: what survives damaged files,
// how much the network can make state.json hold, and how often meta.json is rewritten.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "robustness/fault_harness.h"
#include "support/http_client.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::httpGet;
using testing::httpPost;

class CacheFilesHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.mkdir("home");
    data = tmp.mkdir("home/.local/share/kelloma");
    libDir = tmp.mkdir("lib");
    json cfg{{"hostName", "Den"}, {"roots", {{{"id", "m"}, {"label", "m"}, {"dir", libDir}}}}};
    tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
  }
  void start(std::map<std::string, std::string> env = {}, bool headless = true) {
    testing::ServerProcess::Options opts;
    opts.home = home;
    opts.env = std::move(env);
    opts.headless = headless;
    server = std::make_unique<testing::ServerProcess>(opts);
  }
  int port() const { return server->port(); }
  json readData(const std::string& name) { return testing::readJSONFile(data + "/" + name); }
  int postProgress(const std::string& path, int64_t ms) {
    json body{{"root", "m"}, {"path", path}, {"progressMs", ms}, {"durationMs", 600000}};
    return httpPost(port(), "/api/progress", body.dump()).status;
  }
  json entryOf(const std::string& name) {
    auto r = httpGet(port(), "/api/list?root=m");
    EXPECT_EQ(r.status, 200) << r.body;
    json list = json::parse(r.body);
    for (const auto& e : list["entries"]) {
      if (e["relPath"] == name) return e;
    }
    return json();
  }
  // Waits up to a minute for check to hold.
  template <typename Check>
  static bool eventually(Check check) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (check()) return true;
    }
    return false;
  }

  testing::TempDir tmp;
  std::string home, data, libDir;
  std::unique_ptr<testing::ServerProcess> server;
};

// One record the loader cannot decode costs that record alone; a file that does not parse at all
// is kept aside before the server's next save replaces it.
TEST_F(CacheFilesHttpTest, BadRecordsAreDroppedAloneAndUnparsableFilesKeptAside) {
  tmp.write("lib/a.mp4", "x");
  tmp.write("lib/b.mp4", "x");
  auto st = readFileInfo(libDir + "/a.mp4");
  ASSERT_TRUE(st);
  json goodMeta{
      {"width", 640}, {"height", 360}, {"durationSec", 5.5}, {"size", 1}, {"modUnix", st->ModUnix}};
  json goodState{{"progressMs", 60000}, {"durationMs", 600000}, {"updatedAt", 100}};
  struct Case {
    const char* name;
    std::string meta, state;
    bool metaAside, stateAside;
  };
  const Case cases[] = {
      {"one bad record each", json{{"m/a.mp4", goodMeta}, {"m/b.mp4", {{"width", "wide"}}}}.dump(),
       json{{"m/a.mp4", goodState}, {"m/b.mp4", {{"progressMs", "12"}}}}.dump(), false, false},
      {"records that are no objects", json{{"m/a.mp4", goodMeta}, {"m/b.mp4", 7}}.dump(),
       json{{"m/a.mp4", goodState}, {"m/b.mp4", nullptr}}.dump(), false, false},
      {"files that do not parse", "{\"m/a.mp4\": {\"width\": 6", "[1, 2", true, true},
      {"files that are no objects", "[]", "\"text\"", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename() != "config.json") fs::remove(e.path());
    }
    tmp.write("home/.local/share/kelloma/meta.json", c.meta);
    tmp.write("home/.local/share/kelloma/state.json", c.state);
    start({{"PATH", "/nonexistent"}});  // no probe may replace what the file held

    json a = entryOf("a.mp4");
    if (!c.metaAside) {
      EXPECT_EQ(a["width"], 640) << a;
    }
    json recent = json::parse(httpGet(port(), "/api/recent").body);
    EXPECT_EQ(recent["entries"].size(), c.stateAside ? 0u : 1u) << recent;
    ASSERT_EQ(postProgress("b.mp4", 30000), 200);
    json state = readData("state.json");
    EXPECT_EQ(state["m/b.mp4"]["progressMs"], 30000);
    EXPECT_EQ(state.contains("m/a.mp4"), !c.stateAside) << state;

    for (const auto& [file, aside, content] : {std::tuple{"meta.json", c.metaAside, c.meta},
                                               std::tuple{"state.json", c.stateAside, c.state}}) {
      auto kept = testing::entriesStartingWith(data, std::string(file) + ".broken-");
      ASSERT_EQ(kept.size(), aside ? 1u : 0u) << file;
      if (aside) {
        EXPECT_EQ(*readFile(data + "/" + kept[0]), content) << file;
      }
    }
    std::string log = server->stderrText();
    if (!c.stateAside) {
      EXPECT_NE(log.find("state.json: 1 of 2 records could not be read"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("state.json could not be parsed; kept as"), std::string::npos) << log;
    }
    server.reset();
  }
}

// Progress posts are all the network needs to fill state.json: what they may store is bounded.
TEST_F(CacheFilesHttpTest, ProgressPostsAreBounded) {
  tmp.write("lib/a.mp4", "x");
  start({{"PATH", "/nonexistent"}});
  auto post = [&](const json& body) { return httpPost(port(), "/api/progress", body.dump()); };
  for (const char* projection : {"", "vr360_ou", "vr360_sbs", "vr360_mono", "vr180_ou", "vr180_sbs",
                                 "flat_sbs", "flat_2d"}) {
    EXPECT_EQ(post({{"root", "m"}, {"path", "a.mp4"}, {"projection", projection}}).status, 200)
        << projection;
  }
  EXPECT_EQ(readData("state.json")["m/a.mp4"]["projection"], "flat_2d");

  std::string longPath;
  while (longPath.size() < 4096) longPath += "d/";
  longPath.resize(4092);
  longPath += ".mp4";
  EXPECT_EQ(post({{"root", "m"}, {"path", longPath}}).status, 200);
  struct Bad {
    json body;
    const char* reply;
  };
  const Bad bad[] = {
      {{{"root", "m"}, {"path", "a.mp4"}, {"projection", "VR180_SBS"}}, "projection must be"},
      {{{"root", "m"}, {"path", "a.mp4"}, {"projection", "vr180"}}, "projection must be"},
      {{{"root", "m"}, {"path", "a.mp4"}, {"projection", std::string(200, 'p')}},
       "projection must be"},
      {{{"root", "m"}, {"path", longPath + "x"}}, "path too long"},
  };
  for (const auto& b : bad) {
    auto r = post(b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump().substr(0, 80);
    EXPECT_TRUE(r.body.starts_with(b.reply)) << r.body.substr(0, 200);
  }
  json state = readData("state.json");
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state["m/a.mp4"]["projection"], "flat_2d");
}

// Past the cap, records of videos that are gone leave first, then the oldest; the post that
// crossed the cap is kept.
TEST_F(CacheFilesHttpTest, StoredRecordsAreCappedGoneVideosFirst) {
  constexpr int kCap = 20000, kGone = 600, kKeptAfterPrune = kCap - kCap / 20;
  json state = json::object();
  for (int i = 0; i < kCap - kGone; ++i) {
    std::string name = "v" + std::to_string(i) + ".mp4";
    tmp.write("lib/" + name, "");
    state["m/" + name] = {{"progressMs", 1}, {"durationMs", 0}, {"updatedAt", 1000 + i}};
  }
  for (int i = 0; i < kGone; ++i) {  // newer than every existing one
    state["m/gone" + std::to_string(i) + ".mp4"] = {
        {"progressMs", 1}, {"durationMs", 0}, {"updatedAt", 100000 + i}};
  }
  tmp.write("home/.local/share/kelloma/state.json", state.dump());
  start({{"PATH", "/nonexistent"}});
  ASSERT_EQ(postProgress("new.mp4", 5000), 200);  // no such file either: the post still stays

  json after = readData("state.json");
  EXPECT_EQ(after.size(), static_cast<size_t>(kKeptAfterPrune));
  EXPECT_TRUE(after.contains("m/new.mp4"));
  for (int i = 0; i < kGone; ++i) {
    ASSERT_FALSE(after.contains("m/gone" + std::to_string(i) + ".mp4")) << i;
  }
  // 20 001 records less 600 gone ones: the 401 oldest existing videos go too.
  int oldestDropped = kCap + 1 - kKeptAfterPrune - kGone;
  EXPECT_FALSE(after.contains("m/v" + std::to_string(oldestDropped - 1) + ".mp4"));
  EXPECT_TRUE(after.contains("m/v" + std::to_string(oldestDropped) + ".mp4"));
}

// A first scan of a library probes every video; meta.json must not be rewritten after each one,
// yet end up holding them all, and results still waiting for their save reach the file when the
// server quits.
TEST_F(CacheFilesHttpTest, MetadataSavesAreMergedAndFlushedAtQuit) {
  constexpr int kVideos = 40;
  testing::makeVideo(libDir + "/v0.mp4", 1, 64, 36);
  for (int i = 1; i < kVideos; ++i) {
    fs::copy_file(libDir + "/v0.mp4", libDir + "/v" + std::to_string(i) + ".mp4");
  }
  auto began = std::chrono::steady_clock::now();
  start({}, /*headless=*/false);
  std::string path = data + "/meta.json";
  // Every version of the file the scan writes, told apart by inode, size and time.
  std::set<std::tuple<FileIdentity, int64_t, int64_t>> versions;
  size_t probed = 0;
  ASSERT_TRUE(eventually([&] {
    auto info = readFileInfo(path);
    if (!info) return false;
    versions.insert({info->Id, info->Size, info->ModUnix * 1000000000LL + info->ModNanos});
    auto text = readFile(path);
    if (!text) return false;
    auto parsed = parseFirstJSONValue(*text);
    probed = parsed && parsed->is_object() ? parsed->size() : 0;
    return probed == kVideos;
  })) << probed
      << " of " << kVideos << " probed";
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(versions.size(), static_cast<size_t>(seconds.count()) + 2)
      << versions.size() << " versions of meta.json in " << seconds.count() << " s";

  // Probes that end just before the quit: the merged save is still waiting when it comes.
  for (int i = 0; i < 8; ++i) {
    std::ofstream(libDir + "/v" + std::to_string(i) + ".mp4", std::ios::app) << "more";
  }
  ASSERT_TRUE(eventually([&] {
    auto r = httpGet(port(), "/api/list?root=m");
    if (r.status != 200) return false;
    int sized = 0;
    json list = json::parse(r.body);
    for (const auto& e : list["entries"]) sized += e.contains("width") ? 1 : 0;
    return sized == kVideos;
  }));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  json meta = readData("meta.json");
  for (int i = 0; i < 8; ++i) {
    std::string name = "v" + std::to_string(i) + ".mp4";
    EXPECT_EQ(meta["m/" + name]["size"], fs::file_size(libDir + "/" + name)) << name;
  }
}

}  // namespace
}  // namespace kelloma
