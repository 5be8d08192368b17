// The real server with its data directory (or its temporary folder) on a small tmpfs that runs
// full. Every write must then fail cleanly: each file stays whole, old or new, never cut short;
// every reply is a success or a clear error; the server keeps running; and once space is free
// again the next writes store everything the server holds.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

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
using testing::httpGet;
using testing::httpPost;
using testing::httpRequest;

std::string progressBody(const std::string& path, int64_t ms) {
  return json{{"root", "lib"}, {"path", path}, {"progressMs", ms}, {"durationMs", 600000}}.dump();
}

// Files present in before are still there, each unchanged or replaced by a whole new version;
// no temporary file of a failed write is left behind to hold space.
void expectUnchangedOrWhole(const std::string& dir,
                            const std::map<std::string, std::string>& before) {
  auto now = testing::snapshotFiles(dir);
  for (const auto& [rel, content] : before) {
    auto it = now.find(rel);
    if (it == now.end()) {
      ADD_FAILURE() << rel << " disappeared";
      continue;
    }
    if (it->second == content) continue;
    EXPECT_EQ(fs::path(rel).extension(), ".json") << rel << " changed";
    EXPECT_TRUE(json::accept(it->second))
        << rel << " is no longer whole: " << it->second.size() << " bytes, was " << content.size();
  }
  for (const auto& broken : testing::brokenJSONFiles(dir)) ADD_FAILURE() << broken;
  for (const auto& [rel, content] : now) {
    EXPECT_NE(fs::path(rel).extension(), ".tmp") << rel << " left behind";
  }
}

class FaultDiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.mkdir("home");
    data_ = tmp_.mkdir("home/.local/share/kelloma");
    lib_ = tmp_.mkdir("lib");
    extra_ = tmp_.mkdir("extra");
    model_ = tmp_.write("models/ggml-test.bin", "model");
    testing::makeToneVideo(lib_ + "/a.mkv", 6, {{1, 2.5}});
  }

  void writeConfig(const std::string& chatURL) {
    json cfg{{"hostName", "Den"},
             {"roots", {{{"id", "lib"}, {"label", "lib"}, {"dir", lib_}}}},
             {"subtitles", testing::fakeEngineSubtitles(model_, chatURL)}};
    tmp_.write("home/.local/share/kelloma/config.json", cfg.dump());
  }

  testing::ServerProcess::Options options(const std::string& tmpDir) const {
    testing::ServerProcess::Options o;
    o.home = home_;
    o.env["TMPDIR"] = tmpDir;
    return o;
  }

  // Starts a job for video and waits for its end.
  json generate(int port, const std::string& video) {
    auto start =
        httpPost(port, "/api/subs/generate", json{{"root", "lib"}, {"path", video}}.dump());
    EXPECT_EQ(start.status, 200) << start.body;
    return testing::waitForJob(port);
  }

  std::string cacheDir(const std::string& video) const {
    return data_ + "/subs/" + *computeFileFingerprint(lib_ + "/" + video);
  }

  testing::TempDir tmp_;
  std::string home_, data_, lib_, extra_, model_;
};

TEST_F(FaultDiskFullTest, DataDirectoryFullKeepsFilesWholeAndRecovers) {
  testing::TmpfsMount mount(data_, "512k");
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  testing::makeToneVideo(lib_ + "/b.mkv", 6, {{2, 3.5}, {4, 5}});
  testing::makeVideo(extra_ + "/e.mp4", 1, 64, 36);
  testing::FakeOpenAIServer chat;
  writeConfig(chat.baseURL());
  testing::ServerProcess server(options(tmp_.mkdir("servertmp")));
  int port = server.port();

  // Some of everything, written while there is room.
  ASSERT_EQ(httpPost(port, "/api/progress", progressBody("a.mkv", 20000)).status, 200);
  ASSERT_EQ(httpPost(port, "/api/admin/network-sources",
                     R"({"kind":"smb","host":"nas1","password":"pw1"})")
                .status,
            200);
  ASSERT_EQ(generate(port, "a.mkv")["phase"], "done");
  ASSERT_TRUE(fs::exists(cacheDir("a.mkv") + "/cues.bi.zh-CN.json"));

  auto before = testing::snapshotFiles(data_);
  std::string filler = testing::fillDisk(data_);

  struct Write {
    const char* name;
    std::string method, target, body;
  };
  const Write writes[] = {
      {"progress", "POST", "/api/progress", progressBody("b.mkv", 30000)},
      {"progress of a stored key", "POST", "/api/progress", progressBody("a.mkv", 40000)},
      {"root", "POST", "/api/admin/roots", json{{"label", "extra"}, {"dir", extra_}}.dump()},
      {"network source with secrets", "POST", "/api/admin/network-sources",
       R"({"kind":"webdav","host":"nas2","password":"pw2","apiKey":"k2"})"},
      {"host name", "POST", "/api/admin/settings", R"({"hostName":"Attic"})"},
      {"engine settings", "POST", "/api/admin/subs/config",
       json(testing::fakeEngineSubtitles(model_, chat.baseURL())).dump()},
      {"rescan", "POST", "/api/admin/rescan", "{}"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    auto r = httpRequest(port, w.method, w.target, w.body);
    ASSERT_NE(r.status, 0) << "no reply: " << r.error;
    if (r.status != 200) {
      EXPECT_FALSE(r.body.empty());
    }
    expectUnchangedOrWhole(data_, before);
  }
  // Jobs: one over the cache that exists, one that would make a new one. Either may end done
  // (flush errors are not the job's) or in error, but it must end and leave no broken file.
  for (const char* video : {"a.mkv", "b.mkv"}) {
    SCOPED_TRACE(video);
    json job = generate(port, video);
    ASSERT_TRUE(job.is_object()) << "the server stopped answering";
    EXPECT_FALSE(job.value("running", true)) << job.dump();
    if (job["phase"] == "error") {
      EXPECT_FALSE(job.value("error", "").empty());
    }
    expectUnchangedOrWhole(data_, before);
  }
  EXPECT_EQ(httpGet(port, "/api/ping").status, 200);
  // What the server holds in memory is still served while the disk is full.
  auto recent = httpGet(port, "/api/recent");
  EXPECT_NE(recent.body.find("b.mkv"), std::string::npos) << recent.body;

  // Space again: the next save of each file writes everything held in memory.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_EQ(httpPost(port, "/api/progress", progressBody("c.mkv", 50000)).status, 200);
  json state = testing::readJSONFile(data_ + "/state.json");
  EXPECT_EQ(state["lib/a.mkv"]["progressMs"], 40000);
  EXPECT_EQ(state["lib/b.mkv"]["progressMs"], 30000);
  EXPECT_EQ(state["lib/c.mkv"]["progressMs"], 50000);
  ASSERT_EQ(httpPost(port, "/api/admin/settings", R"({"hostName":"Cellar"})").status, 200);
  json cfg = testing::readJSONFile(data_ + "/config.json");
  EXPECT_EQ(cfg["hostName"], "Cellar");
  EXPECT_EQ(cfg["roots"].size(), 2u) << cfg.dump();
  EXPECT_EQ(cfg["networkSources"].size(), 2u) << cfg.dump();
  json job = generate(port, "b.mkv");
  EXPECT_EQ(job["phase"], "done") << job.dump();
  auto meta = readSubCacheMeta(cacheDir("b.mkv"));
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_TRUE(meta->Complete);
  for (const auto& broken : testing::brokenJSONFiles(data_)) ADD_FAILURE() << broken;

  // And a restart reads it all back, secrets included.
  server.kill();
  server.wait();
  testing::ServerProcess again(options(tmp_.mkdir("servertmp")));
  auto sources = json::parse(httpGet(again.port(), "/api/network-sources").body);
  std::set<std::string> passwords;
  for (const auto& s : sources["sources"]) passwords.insert(s.value("password", ""));
  EXPECT_EQ(passwords, (std::set<std::string>{"pw1", "pw2"}));
  auto cues = httpGet(again.port(), "/api/subs/cues?root=lib&path=b.mkv&track=ai:orig");
  ASSERT_EQ(cues.status, 200) << cues.body;
  EXPECT_EQ(json::parse(cues.body)["cues"].size(), 2u) << cues.body;
}

bool wholeJPEG(const std::string& body) {
  return body.size() >= 4 && body.compare(0, 2, "\xFF\xD8") == 0 &&
         body.compare(body.size() - 2, 2, "\xFF\xD9") == 0;
}

// A thumbnail made while the disk runs full must not be kept half-written: it is made again once
// there is room, instead of a broken picture being served from then on.
TEST_F(FaultDiskFullTest, NearlyFullDiskNeverKeepsAPartialThumbnail) {
  testing::TmpfsMount mount(data_, "1m");
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  writeConfig("http://127.0.0.1:9");
  // No room at all, and room for part of the picture only.
  const int64_t leaves[] = {0, 8192};
  for (int64_t leave : leaves) {
    testing::makeVideo(lib_ + "/pic" + std::to_string(leave) + ".mp4", 2, 640, 360);
  }
  testing::ServerProcess server(options(tmp_.mkdir("servertmp")));
  int port = server.port();
  // Probed first, so that only the picture is left to write.
  for (int i = 0; i < 500; ++i) {
    json list = json::parse(httpGet(port, "/api/list?root=lib").body, nullptr, false);
    int probed = 0;
    for (const auto& e : list.value("entries", json::array())) probed += e.contains("width");
    if (probed == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int64_t leave : leaves) {
    std::string target = "/api/thumb?root=lib&path=pic" + std::to_string(leave) + ".mp4";
    SCOPED_TRACE(target);
    std::string filler = testing::fillDisk(data_, "filler.bin", leave);
    auto full = httpGet(port, target);
    ASSERT_NE(full.status, 0) << full.error;
    if (full.status == 200) {
      EXPECT_TRUE(wholeJPEG(full.body)) << full.body.size() << " bytes, cut short";
    } else {
      EXPECT_FALSE(full.body.empty());
    }
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    auto later = httpGet(port, target);
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_TRUE(wholeJPEG(later.body)) << later.body.size() << " bytes, cut short";
  }
  for (const auto& rel : testing::entriesStartingWith(data_, "")) {
    EXPECT_EQ(rel.find(".tmp"), std::string::npos) << rel << " left behind";
  }
}

// With the temporary folder full, a job cannot cut its audio: it ends in a clear error, removes
// its working folder and leaves the cache as it was.
TEST_F(FaultDiskFullTest, TemporaryFolderFullFailsTheJobCleanly) {
  std::string tmpDir = tmp_.mkdir("servertmp");
  testing::TmpfsMount mount(tmpDir, "256k");
  if (!mount.error().empty()) GTEST_SKIP() << mount.error();
  testing::FakeOpenAIServer chat;
  writeConfig(chat.baseURL());
  testing::ServerProcess server(options(tmpDir));
  int port = server.port();
  std::string filler = testing::fillDisk(tmpDir);

  json job = generate(port, "a.mkv");
  EXPECT_EQ(job["phase"], "error") << job.dump();
  EXPECT_EQ(job["message"], "生成失败");
  EXPECT_NE(job.value("error", "").find("ffmpeg 提取音频失败"), std::string::npos) << job.dump();
  EXPECT_TRUE(testing::entriesStartingWith(tmpDir, "kelloma-sub-").empty());
  EXPECT_FALSE(fs::exists(cacheDir("a.mkv") + "/meta.json"));
  EXPECT_EQ(httpGet(port, "/api/ping").status, 200);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  job = generate(port, "a.mkv");
  EXPECT_EQ(job["phase"], "done") << job.dump();
  EXPECT_TRUE(testing::entriesStartingWith(tmpDir, "kelloma-sub-").empty());
}

}  // namespace
}  // namespace kelloma
