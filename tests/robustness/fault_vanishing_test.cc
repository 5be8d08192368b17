// Things that vanish under the running server: a root folder deleted or made unreadable, a video
// cut short or deleted while it streams, a video deleted while its subtitles are generated. The
// server must answer each request sensibly, never crash, and keep serving.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "platform/file_io.h"
#include "robustness/fault_harness.h"
#include "subtitles/sub_cache.h"
#include "support/fake_engines.h"
#include "support/file_edits.h"
#include "support/http_client.h"
#include "support/linux_only.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::httpGet;
using testing::httpPost;

testing::ServerProcess::Options serverOptions(const std::string& home, const std::string& tmpDir) {
  testing::ServerProcess::Options o;
  o.home = home;
  o.env["TMPDIR"] = tmpDir;
  return o;
}

void writeConfig(const testing::TempDir& tmp, const std::string& libDir,
                 const json& subtitles = json()) {
  json cfg{{"hostName", "Den"}, {"roots", {{{"id", "lib"}, {"label", "lib"}, {"dir", libDir}}}}};
  if (!subtitles.is_null()) cfg["subtitles"] = subtitles;
  tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
}

int64_t pingCount(int port) {
  auto r = httpGet(port, "/api/ping");
  EXPECT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return -1;
  for (const auto& root : j["roots"]) {
    if (root["id"] == "lib") return root["videoCount"].get<int64_t>();
  }
  return -1;
}

// Ways a root folder stops being readable. Permission bits do not stop root, so the unreadable
// case is there only for other users; the others work for everyone.
struct RootBreak {
  const char* name;
  std::function<void(const std::string& dir)> breakIt;
  bool needsNonRoot;
};

TEST(FaultVanishingTest, RootFolderGoneOrUnreadable) {
  testing::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string lib = tmp.mkdir("lib");
  testing::makeVideo(lib + "/a.mp4", 1, 64, 36);
  tmp.mkdir("lib/sub");
  fs::copy_file(lib + "/a.mp4", lib + "/sub/b.mp4");
  std::string stash = tmp.sub("stash");
  writeConfig(tmp, lib);
  testing::ServerProcess server(serverOptions(home, tmp.mkdir("servertmp")));
  int port = server.port();
  ASSERT_EQ(httpPost(port, "/api/progress",
                     R"({"root":"lib","path":"a.mp4","progressMs":60000,"durationMs":600000})")
                .status,
            200);
  ASSERT_EQ(pingCount(port), 2);

  const RootBreak breaks[] = {
      {"deleted", [](const std::string& dir) { fs::remove_all(dir); }, false},
      {"replaced by a file", [](const std::string& dir) { std::ofstream(dir) << "not a folder"; },
       false},
      {"a link to itself", [](const std::string& dir) { testing::makeSymlink(dir, dir); }, false},
      {"a dangling link", [](const std::string& dir) { testing::makeSymlink(dir + ".gone", dir); },
       false},
      {"unreadable",
       [](const std::string& dir) {
         fs::create_directory(dir), fs::permissions(dir, fs::perms::none);
       },
       true},
  };
  std::string skipped;
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.name);
    if (b.needsNonRoot && !testing::permissionBitsStopThisUser()) {
      skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + b.name + "\"";
      continue;
    }
    fs::rename(lib, stash);
    b.breakIt(lib);

    EXPECT_EQ(pingCount(port), 0);
    for (const char* target :
         {"/api/admin/status", "/api/recent", "/api/list?root=all", "/api/list?root=lib&mode=flat",
          "/api/network-sources", "/api/subs?root=lib&path=a.mp4"}) {
      auto r = httpGet(port, target);
      EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    }
    // Requests for what is gone get clear errors.
    struct Expect {
      const char* target;
      int status;
    };
    for (const auto& e :
         {Expect{"/api/list?root=lib", 404}, Expect{"/api/list?root=lib&path=sub", 404},
          Expect{"/api/media?root=lib&path=a.mp4", 404},
          Expect{"/api/thumb?root=lib&path=a.mp4", 404}}) {
      auto r = httpGet(port, e.target);
      EXPECT_EQ(r.status, e.status) << e.target << ": " << r.body << r.error;
      EXPECT_FALSE(r.body.empty()) << e.target;
    }
    auto status = json::parse(httpGet(port, "/api/admin/status").body);
    EXPECT_EQ(status["roots"][0]["exists"], false);
    EXPECT_EQ(httpPost(port, "/api/admin/rescan", "{}").status, 200);
    auto gen = httpPost(port, "/api/subs/generate", R"({"root":"lib","path":"a.mp4"})");
    EXPECT_EQ(gen.status, 400);
    EXPECT_EQ(gen.body, "视频文件不存在\n");

    // Back again: everything as before, the stored progress included.
    std::error_code ec;  // gone with the break, or replaced by a link: nothing to reopen
    fs::permissions(lib, fs::perms{0755}, ec);
    fs::remove_all(lib);
    fs::rename(stash, lib);
    EXPECT_EQ(pingCount(port), 2);
    auto recent = httpGet(port, "/api/recent");
    EXPECT_NE(recent.body.find("a.mp4"), std::string::npos) << recent.body;
    auto media = httpGet(port, "/api/media?root=lib&path=a.mp4");
    EXPECT_EQ(media.status, 200);
    EXPECT_EQ(media.body.size(), fs::file_size(lib + "/a.mp4"));
  }
  // Reported as a skipped test, after every case that could run has run.
  if (!skipped.empty()) {
    GTEST_SKIP() << "not run where permission bits do not stop this user (the superuser, or "
                    "Windows, which has none): "
                 << skipped;
  }
}

// The data directory deleted under the running server (a user clearing it by hand): the next
// writes put back every file whole, with all the server holds, thumbnails and subtitles included.
TEST(FaultVanishingTest, DataDirectoryDeletedWhileRunning) {
  testing::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string data = home + "/.local/share/kelloma";
  std::string lib = tmp.mkdir("lib");
  testing::makeToneVideo(lib + "/a.mkv", 4, {{1, 2.5}});
  std::string model = tmp.write("models/ggml-test.bin", "model");
  testing::FakeOpenAIServer chat;
  writeConfig(tmp, lib, testing::fakeEngineSubtitles(model, chat.baseURL()));
  testing::ServerProcess server(serverOptions(home, tmp.mkdir("servertmp")));
  int port = server.port();
  auto progress = [&](const std::string& path, int64_t ms) {
    json body{{"root", "lib"}, {"path", path}, {"progressMs", ms}, {"durationMs", 600000}};
    return httpPost(port, "/api/progress", body.dump()).status;
  };
  ASSERT_EQ(progress("a.mkv", 20000), 200);
  ASSERT_EQ(httpPost(port, "/api/admin/network-sources",
                     R"({"kind":"smb","host":"nas1","password":"pw1"})")
                .status,
            200);
  fs::remove_all(data);

  EXPECT_EQ(progress("b.mkv", 30000), 200);
  json state = testing::readJSONFile(data + "/state.json");
  EXPECT_EQ(state["lib/a.mkv"]["progressMs"], 20000);
  EXPECT_EQ(state["lib/b.mkv"]["progressMs"], 30000);
  EXPECT_EQ(httpPost(port, "/api/admin/settings", R"({"hostName":"Attic"})").status, 200);
  json cfg = testing::readJSONFile(data + "/config.json");
  EXPECT_EQ(cfg["hostName"], "Attic");
  ASSERT_EQ(cfg["networkSources"].size(), 1u);
  auto sources = json::parse(httpGet(port, "/api/network-sources").body);
  EXPECT_EQ(sources["sources"][0]["password"], "pw1");

  auto thumb = httpGet(port, "/api/thumb?root=lib&path=a.mkv");
  EXPECT_EQ(thumb.status, 200) << thumb.body;
  auto start = httpPost(port, "/api/subs/generate", R"({"root":"lib","path":"a.mkv"})");
  ASSERT_EQ(start.status, 200) << start.body;
  json job = testing::waitForJob(port);
  EXPECT_EQ(job["phase"], "done") << job.dump();
  auto cues = httpGet(port, "/api/subs/cues?root=lib&path=a.mkv&track=ai:orig");
  ASSERT_EQ(cues.status, 200) << cues.body;
  EXPECT_EQ(json::parse(cues.body)["cues"].size(), 1u) << cues.body;
  for (const auto& broken : testing::brokenJSONFiles(data)) ADD_FAILURE() << broken;
}

// A raw HTTP/1.1 connection that reads the body of a long reply bit by bit.
class SlowReader {
 public:
  SlowReader(int port, const std::string& request) {
    boost::system::error_code ec;
    sock_.open(tcp::v4(), ec);
    // A small receive buffer keeps the server from running far ahead of the reader.
    sock_.set_option(asio::socket_base::receive_buffer_size(64 << 10), ec);
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
    if (ec) return;
    asio::write(sock_, asio::buffer(request), ec);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && receive(&c, 1) == 1) head += c;
    head_ = head;
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("content-length:");
    if (at != std::string::npos) length_ = std::stoll(lower.substr(at + 15));
  }

  const std::string& head() const { return head_; }
  int64_t contentLength() const { return length_; }
  // Reads up to n more bytes of the body (all that is left when n < 0); returns how many came.
  // Sets ended when the server closed the connection, hung when the guard ran out.
  int64_t read(int64_t n) {
    char buf[65536];
    int64_t got = 0;
    while ((n < 0 || got < n) && received_ < length_ && !ended && !hung) {
      size_t want = sizeof buf;
      if (n >= 0) want = static_cast<size_t>(std::min<int64_t>(want, n - got));
      want = static_cast<size_t>(std::min<int64_t>(want, length_ - received_));
      size_t r = receive(buf, want);
      got += static_cast<int64_t>(r);
      received_ += static_cast<int64_t>(r);
    }
    return got;
  }
  int64_t received() const { return received_; }

  bool ended = false;
  bool hung = false;

 private:
  // One read of up to want bytes; 0 with ended or hung set when none came.
  size_t receive(char* buf, size_t want) {
    size_t n = 0;
    boost::system::error_code readError;
    bool done = false;
    io_.restart();
    sock_.async_read_some(asio::buffer(buf, want), [&](boost::system::error_code ec, size_t got) {
      done = true;
      readError = ec;
      n = got;
    });
    // A guard against a hung server, not a timing check: no reply in this while is a failure.
    io_.run_for(std::chrono::seconds(30));
    if (!done) {
      boost::system::error_code ec;
      sock_.cancel(ec);
      io_.restart();
      io_.run();
      hung = true;
      return 0;
    }
    if (readError || n == 0) ended = true;
    return n;
  }

  asio::io_context io_;
  tcp::socket sock_{io_};
  std::string head_;
  int64_t length_ = 0;
  int64_t received_ = 0;
};

std::string getRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

struct StreamFault {
  const char* name;
  std::function<void(const std::string& path)> apply;
  bool cutsShort;  // the file no longer holds the bytes promised
};

TEST(FaultVanishingTest, VideoCutShortOrDeletedWhileStreaming) {
  testing::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string lib = tmp.mkdir("lib");
  testing::makeVideo(lib + "/ok.mp4", 1, 64, 36);
  writeConfig(tmp, lib);
  testing::ServerProcess server(serverOptions(home, tmp.mkdir("servertmp")));
  int port = server.port();
  constexpr int64_t kSize = 64 << 20;

  const StreamFault faults[] = {
      {"truncated to half", [](const std::string& p) { fs::resize_file(p, kSize / 2); }, true},
      {"truncated to nothing", [](const std::string& p) { fs::resize_file(p, 0); }, true},
      {"deleted", [](const std::string& p) { fs::remove(p); }, false},
      {"replaced by a small file",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "small";
         fs::rename(p + ".new", p);
       },
       false},
  };
  const std::pair<const char*, std::string> requests[] = {
      {"whole file", ""},
      {"one range", "Range: bytes=1000-60000000\r\n"},
      {"two ranges", "Range: bytes=0-99,1000-60000000\r\n"},
  };
  for (const auto& f : faults) {
    for (const auto& [what, header] : requests) {
      SCOPED_TRACE(std::string(f.name) + ", " + what);
      std::string video = lib + "/big.mp4";
      {
        std::ofstream(video, std::ios::trunc).close();
        fs::resize_file(video, kSize);  // sparse: cheap to make
      }
      SlowReader reader(port, getRequest("/api/media?root=lib&path=big.mp4", header));
      ASSERT_FALSE(reader.head().empty()) << "no reply";
      ASSERT_GT(reader.contentLength(), 16 << 20) << reader.head();
      ASSERT_EQ(reader.read(1 << 20), 1 << 20);
      f.apply(video);
      reader.read(-1);
      EXPECT_FALSE(reader.hung) << "the server neither finished nor closed the stream";
      if (f.cutsShort) {
        EXPECT_LT(reader.received(), reader.contentLength());
        EXPECT_TRUE(reader.ended);
      }
      // The server goes on serving, the same file included.
      auto again = httpGet(port, "/api/media?root=lib&path=ok.mp4");
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body.size(), fs::file_size(lib + "/ok.mp4"));
      auto same = httpGet(port, "/api/media?root=lib&path=big.mp4");
      EXPECT_TRUE(same.status == 200 || same.status == 404 || same.status == 416) << same.status;
      if (same.status == 200) {
        EXPECT_EQ(same.body.size(), fs::file_size(video));
      }
      EXPECT_EQ(pingCount(port), 2 - (fs::exists(video) ? 0 : 1));
      fs::remove(video);
    }
  }
}

TEST(FaultVanishingTest, VideoDeletedDuringGeneration) {
  testing::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string lib = tmp.mkdir("lib");
  std::string serverTmp = tmp.mkdir("servertmp");
  std::string video = lib + "/long.mkv";
  // Over six minutes: two chunks, so that a second cut follows the first recognition.
  testing::makeToneVideo(video, 400, {{10, 12}, {300, 302}});
  std::string model = tmp.write("models/ggml-test.bin", "model");
  // The recognizer waits for the gate file to go before it runs, so the test can act while the
  // first chunk is being recognised.
  std::string gate = tmp.write("gate", "");
  std::string started = tmp.sub("started");
  std::string script =
      tmp.write("scripts/whisper-cli",
                "#!/bin/sh\n: > '" + testing::pathForScripts(started) + "'\nwhile [ -e '" +
                    testing::pathForScripts(gate) + "' ]; do sleep 0.02; done\nexec '" +
                    testing::pathForScripts(KELLOMA_FAKES_DIR "/whisper-cli") + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  testing::FakeOpenAIServer chat;
  json subs = testing::fakeEngineSubtitles(model, chat.baseURL());
  subs["whisperBin"] = testing::standInProgram("whisper-cli", script, tmp.mkdir("bin"));
  writeConfig(tmp, lib, subs);
  testing::ServerProcess server(serverOptions(home, serverTmp));
  int port = server.port();

  auto start = httpPost(port, "/api/subs/generate", R"({"root":"lib","path":"long.mkv"})");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string fingerprint = *computeFileFingerprint(video);
  for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started))
      << "the recognizer never ran: " << httpGet(port, "/api/subs/job").body;
  fs::remove(video);
  fs::remove(gate);

  json job = testing::waitForJob(port);
  ASSERT_TRUE(job.is_object()) << "the server stopped answering";
  EXPECT_EQ(job["phase"], "error") << job.dump();
  EXPECT_EQ(job["message"], "生成失败");
  EXPECT_NE(job.value("error", "").find("ffmpeg 提取音频失败"), std::string::npos) << job.dump();
  EXPECT_EQ(job["chunkDone"], 1);
  EXPECT_TRUE(testing::entriesStartingWith(serverTmp, "kelloma-sub-").empty());
  // The first chunk's flush stays, marked incomplete.
  std::string cache = home + "/.local/share/kelloma/subs/" + fingerprint;
  auto meta = readSubCacheMeta(cache);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_FALSE(meta->Complete);
  for (const auto& broken : testing::brokenJSONFiles(cache)) ADD_FAILURE() << broken;
  auto status = json::parse(httpGet(port, "/api/admin/status").body);
  bool logged = false;
  for (const auto& l : status["logs"]) {
    logged = logged || l["msg"].get<std::string>().rfind("AI 字幕失败：", 0) == 0;
  }
  EXPECT_TRUE(logged) << status["logs"].dump();
  EXPECT_EQ(pingCount(port), 0);
}

}  // namespace
}  // namespace kelloma
