// The real server killed with SIGKILL in the middle of a stream of writes, again and again on the
// same data directory: after every kill each file it keeps must be whole, the restarted server
// must answer, and every write it acknowledged before the kill must still be there.
//
// Progress posts, root, network-source, host-name and engine-setting changes are written before
// the reply is sent, so an acknowledged one must survive. Subtitle flushes promise nothing to the
// client, except that a job reported "done" has written its final, complete flush.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "library/playback.h"
#include "robustness/fault_harness.h"
#include "subtitles/sub_cache.h"
#include "support/fake_engines.h"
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

// How long a writer waits for a reply before it takes the killed server for gone. Taking a slow
// server for gone only ends that writer early, which the checks allow.
constexpr auto kGoneAfter = 10s;

constexpr int kProgressWriters = 3;

// What the configuration holds, as far as these tests change it.
struct ConfigModel {
  std::set<std::string> rootDirs;  // besides the fixed root "lib"
  std::set<std::string> hosts;     // network sources
  std::string hostName;
  std::string targetLang;

  bool operator==(const ConfigModel&) const = default;
};

std::string describe(const ConfigModel& m) {
  std::string out = "roots{";
  for (const auto& d : m.rootDirs) out += fs::path(d).filename().string() + " ";
  out += "} hosts{";
  for (const auto& h : m.hosts) out += h + " ";
  return out + "} hostName=" + m.hostName + " targetLang=" + m.targetLang;
}

ConfigModel storedConfig(const std::string& dataDir, const std::string& libDir) {
  json cfg = testing::readJSONFile(dataDir + "/config.json");
  ConfigModel m;
  for (const auto& r : cfg.at("roots")) {
    std::string dir = r.at("dir").get<std::string>();
    if (dir != libDir) m.rootDirs.insert(dir);
  }
  if (cfg.contains("networkSources")) {
    for (const auto& n : cfg["networkSources"]) m.hosts.insert(n.at("host").get<std::string>());
  }
  m.hostName = cfg.at("hostName").get<std::string>();
  m.targetLang = cfg.at("subtitles").at("targetLang").get<std::string>();
  return m;
}

// The data directory holds only whole files, and the server never had to set a config aside.
void expectWholeFiles(const std::string& dataDir) {
  for (const auto& broken : testing::brokenJSONFiles(dataDir)) ADD_FAILURE() << broken;
  EXPECT_TRUE(testing::entriesStartingWith(dataDir, "config.json.broken").empty())
      << "the restarted server could not parse config.json";
}

// The restarted server answers the headset and the dashboard.
void expectAnswers(int port) {
  for (const char* target : {"/api/ping", "/api/recent", "/api/admin/status", "/api/list"}) {
    auto r = httpGet(port, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
  }
}

class FaultCrashWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.mkdir("home");
    data_ = home_ + "/.local/share/kelloma";
    lib_ = tmp_.mkdir("lib");
    // A few folders with a small video each, so that adding one starts probes (meta.json).
    testing::makeVideo(lib_ + "/clip.mp4", 1, 64, 36);
    for (int i = 0; i < 4; ++i) {
      std::string d = tmp_.mkdir("extra/d" + std::to_string(i));
      fs::copy_file(lib_ + "/clip.mp4", d + "/v.mp4");
      extraDirs_.push_back(d);
    }
  }

  void writeConfig(const json& subtitles) {
    json cfg{{"hostName", "Den"},
             {"roots", {{{"id", "lib"}, {"label", "lib"}, {"dir", lib_}}}},
             {"subtitles", subtitles}};
    tmp_.write("home/.local/share/kelloma/config.json", cfg.dump());
  }

  testing::ServerProcess::Options options() const {
    testing::ServerProcess::Options o;
    o.home = home_;
    o.env["TMPDIR"] = tmp_.mkdir("servertmp");
    return o;
  }

  testing::TempDir tmp_;
  std::string home_, data_, lib_;
  std::vector<std::string> extraDirs_;
};

// One progress writer: its own key, an ever larger position per post.
struct ProgressWriter {
  std::string path;
  int64_t sent = 0;   // last position posted
  int64_t acked = 0;  // last position the server answered 200 for
};

void runProgressWriter(int port, ProgressWriter& w, const std::atomic<bool>& stop) {
  while (!stop) {
    int64_t next = w.sent + 1000;
    w.sent = next;
    std::string body =
        json{{"root", "lib"}, {"path", w.path}, {"progressMs", next}, {"durationMs", 3600000}}
            .dump();
    auto r = testing::httpRequestWithin(kGoneAfter, port, "POST", "/api/progress", body);
    if (r.status != 200) return;  // the server is gone
    if (r.body != "{\"ok\":true}\n") {
      ADD_FAILURE() << "progress reply: " << r.body;
      return;
    }
    w.acked = next;
  }
}

// Changes the configuration one step at a time; acked is the model after the last acknowledged
// step, inflight the model the unanswered step would make.
struct ConfigWriter {
  ConfigModel acked;
  ConfigModel inflight;
  int counter = 0;
};

void runConfigWriter(int port, ConfigWriter& w, const std::vector<std::string>& extraDirs,
                     uint64_t seed, const std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  while (!stop) {
    ConfigModel next = w.acked;
    int n = ++w.counter;
    std::string method = "POST", target, body;
    switch (rng() % 5) {
      case 0: {  // add or remove a root
        const std::string& dir = extraDirs[rng() % extraDirs.size()];
        std::string id = fs::path(dir).filename().string();
        if (next.rootDirs.count(dir) != 0) {
          method = "DELETE";
          target = "/api/admin/roots?id=" + id;
          next.rootDirs.erase(dir);
        } else {
          target = "/api/admin/roots";
          body = json{{"label", id}, {"dir", dir}}.dump();
          next.rootDirs.insert(dir);
        }
        break;
      }
      case 1: {  // add a network source with secrets, which go through the key file
        std::string host = "nas" + std::to_string(n);
        target = "/api/admin/network-sources";
        body = json{{"kind", "smb"},
                    {"host", host},
                    {"share", "films"},
                    {"username", "u"},
                    {"password", "pw-" + host},
                    {"apiKey", "key-" + host}}
                   .dump();
        next.hosts.insert(host);
        break;
      }
      case 2: {  // remove a network source, found by its host
        if (next.hosts.empty()) continue;
        auto list = testing::httpRequestWithin(kGoneAfter, port, "GET", "/api/network-sources");
        json sources = json::parse(list.body, nullptr, false);
        if (list.status != 200 || !sources.is_object()) return;
        std::string host = *next.hosts.begin();
        std::string id;
        for (const auto& src : sources["sources"]) {
          if (src["host"] == host) id = src["id"];
        }
        if (id.empty()) {
          ADD_FAILURE() << "acknowledged source " << host << " not listed";
          return;
        }
        method = "DELETE";
        target = "/api/admin/network-sources?id=" + id;
        next.hosts.erase(host);
        break;
      }
      case 3:
        next.hostName = "host-" + std::to_string(n);
        target = "/api/admin/settings";
        body = json{{"hostName", next.hostName}}.dump();
        break;
      default:
        next.targetLang = "t" + std::to_string(n);
        target = "/api/admin/subs/config";
        body = json{{"targetLang", next.targetLang}, {"translateEnabled", true}}.dump();
        break;
    }
    w.inflight = next;
    auto r = testing::httpRequestWithin(kGoneAfter, port, method, target, body);
    if (r.status == 0) return;  // the server is gone: the step may or may not have landed
    if (r.status != 200) {
      ADD_FAILURE() << method << " " << target << " " << body << ": " << r.status << " " << r.body;
      return;
    }
    w.acked = next;
  }
}

TEST_F(FaultCrashWritesTest, AcknowledgedProgressAndSettingsSurviveKill) {
  writeConfig(json{{"targetLang", "zh-CN"}, {"translateEnabled", true}});
  auto rng = testing::faultRng();
  std::vector<ProgressWriter> progress(kProgressWriters);
  for (int i = 0; i < kProgressWriters; ++i) progress[i].path = "p" + std::to_string(i) + ".mp4";
  ConfigWriter config;
  config.acked = {{}, {}, "Den", "zh-CN"};

  const int repeats = testing::faultRepeats();
  for (int rep = 0; rep < repeats; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    {
      testing::ServerProcess server(options());
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (auto& w : progress) {
        threads.emplace_back([&, port = server.port()] { runProgressWriter(port, w, stop); });
      }
      threads.emplace_back([&, port = server.port(), seed = rng()] {
        runConfigWriter(port, config, extraDirs_, seed, stop);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 700));
      server.kill();
      server.wait();
      stop = true;
      for (auto& t : threads) t.join();
    }
    if (HasFailure()) return;

    expectWholeFiles(data_);
    json state = testing::readJSONFile(data_ + "/state.json");
    for (auto& w : progress) {
      SCOPED_TRACE(w.path);
      int64_t stored = state.value("lib/" + w.path, json::object()).value("progressMs", int64_t{0});
      EXPECT_GE(stored, w.acked) << "an acknowledged progress post was lost";
      EXPECT_LE(stored, w.sent);
      w.acked = w.sent = stored;  // the next round starts from what is stored
    }
    ConfigModel stored = storedConfig(data_, lib_);
    EXPECT_TRUE(stored == config.acked || stored == config.inflight)
        << "stored:   " << describe(stored) << "\nacked:    " << describe(config.acked)
        << "\ninflight: " << describe(config.inflight);
    config.acked = stored;

    testing::ServerProcess again(options());
    expectAnswers(again.port());
    // The secrets come back readable: the key file and the protected values belong together.
    auto sources = httpGet(again.port(), "/api/network-sources");
    ASSERT_EQ(sources.status, 200);
    json listed = json::parse(sources.body);
    for (const auto& src : listed["sources"]) {
      EXPECT_EQ(src.value("password", ""), "pw-" + src["host"].get<std::string>());
      EXPECT_EQ(src.value("apiKey", ""), "key-" + src["host"].get<std::string>());
    }
    auto recent = httpGet(again.port(), "/api/recent?limit=30");
    ASSERT_EQ(recent.status, 200);
    if (HasFailure()) return;
  }
}

// Subtitle jobs one after the other, each replacing the last, killed at a random moment.
TEST_F(FaultCrashWritesTest, SubtitleCacheSurvivesKill) {
  testing::FakeOpenAIServer chat;
  tmp_.write("home/.local/share/kelloma/models/ggml-test.bin", "model");
  writeConfig(json{{"asrEngine", "whisper_cpp"},
                   {"whisperBin", testing::fakeProgram("whisper-cli")},
                   {"whisperModel", "ggml-test.bin"},
                   {"sourceLang", "ja"},
                   {"translateEnabled", true},
                   {"translateMode", "openai_http"},
                   {"translateUrl", chat.baseURL()},
                   {"translateModel", "m"},
                   {"targetLang", "zh-CN"}});
  // Different tones make different contents, and so different cache folders.
  const std::vector<std::string> videos{"a.mkv", "b.mkv", "c.mkv"};
  for (size_t i = 0; i < videos.size(); ++i) {
    double at = 1.0 + static_cast<double>(i);
    testing::makeToneVideo(lib_ + "/" + videos[i], 8, {{at, at + 1.5}, {5.0, 6.5}});
  }
  auto rng = testing::faultRng();

  const int repeats = testing::faultRepeats();
  for (int rep = 0; rep < repeats; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    std::mutex doneMu;
    std::set<std::string> done;  // videos whose job the server reported finished
    {
      testing::ServerProcess server(options());
      std::atomic<bool> stop{false};
      std::thread driver([&, port = server.port(), seed = rng()] {
        std::mt19937_64 r(seed);
        while (!stop) {
          const std::string& v = videos[r() % videos.size()];
          {
            std::lock_guard lock(doneMu);
            done.erase(v);  // this job rewrites the cache of v
          }
          auto start = testing::httpRequestWithin(kGoneAfter, port, "POST", "/api/subs/generate",
                                                  json{{"root", "lib"}, {"path", v}}.dump());
          if (start.status != 200) return;
          // Sometimes the next job replaces this one half-way.
          int polls = r() % 3 == 0 ? static_cast<int>(r() % 20) : 100000;
          for (int i = 0; i < polls && !stop; ++i) {
            auto poll = testing::httpRequestWithin(kGoneAfter, port, "GET", "/api/subs/job");
            json reply = json::parse(poll.body, nullptr, false);
            if (poll.status != 200 || !reply.is_object()) return;
            json job = reply["job"];
            if (job["running"].get<bool>()) {
              std::this_thread::sleep_for(10ms);
              continue;
            }
            if (job.value("phase", "") == "done" && job.value("path", "") == v) {
              std::lock_guard lock(doneMu);
              done.insert(v);
            }
            break;
          }
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
      server.kill();
      server.wait();
      stop = true;
      driver.join();
    }

    expectWholeFiles(data_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_ + "/subs", ec)) {
      std::string dir = entry.path().string();
      SCOPED_TRACE(dir);
      if (!fs::exists(dir + "/meta.json")) continue;
      auto meta = readSubCacheMeta(dir);
      ASSERT_TRUE(meta.ok()) << meta.error().message();
      EXPECT_EQ(meta->Fingerprint, entry.path().filename().string());
      // "meta.json" is written last in a flush: its cue file is there.
      EXPECT_TRUE(fs::exists(dir + "/cues.orig.json"));
    }
    for (const auto& v : done) {
      auto fp = computeFileFingerprint(lib_ + "/" + v);
      ASSERT_TRUE(fp.ok());
      auto meta = readSubCacheMeta(data_ + "/subs/" + *fp);
      ASSERT_TRUE(meta.ok()) << v << ": " << meta.error().message();
      EXPECT_TRUE(meta->Complete) << v << " was reported done but its cache is incomplete";
    }

    // The restarted server reads what was left and can finish a job over it.
    testing::ServerProcess again(options());
    expectAnswers(again.port());
    const std::string& v = videos[rng() % videos.size()];
    auto tracks = httpGet(again.port(), "/api/subs?root=lib&path=" + v);
    EXPECT_EQ(tracks.status, 200) << tracks.body;
    auto start =
        httpPost(again.port(), "/api/subs/generate", json{{"root", "lib"}, {"path", v}}.dump());
    ASSERT_EQ(start.status, 200) << start.body;
    json job = testing::waitForJob(again.port());
    EXPECT_EQ(job["phase"], "done") << job.dump();
    auto cues = httpGet(again.port(), "/api/subs/cues?root=lib&path=" + v + "&track=ai:bi:zh-CN");
    ASSERT_EQ(cues.status, 200) << cues.body;
    json bi = json::parse(cues.body);
    EXPECT_EQ(bi["complete"], true);
    EXPECT_EQ(bi["cues"].size(), 2u) << bi.dump();
    if (HasFailure()) return;
  }
}

// Progress posts racing each other: once all are answered, state.json holds the last position of
// every key. A save that encoded the map before an overtaking save wrote its newer copy would put
// an older copy back on disk, losing an answered post until the next one comes.
TEST(FaultSaveOrderTest, LastAnsweredProgressOfEveryKeyIsOnDisk) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 30;
  const int rounds = testing::faultRepeats() * 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir tmp;
    ConfigStore config(tmp.path());
    MediaTools none;
    MediaCache cache(tmp.path(), none);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 1; i <= kPosts; ++i) {
          recordProgress(config, cache, "lib/v" + std::to_string(t) + ".mp4",
                         {i * 1000, 600000, ""}, 1);
        }
      });
    }
    for (auto& t : threads) t.join();
    json state = testing::readJSONFile(tmp.path() + "/state.json");
    for (int t = 0; t < kThreads; ++t) {
      std::string key = "lib/v" + std::to_string(t) + ".mp4";
      ASSERT_EQ(state[key]["progressMs"], kPosts * 1000) << key << " in " << state.dump();
    }
  }
}

}  // namespace
}  // namespace kelloma
