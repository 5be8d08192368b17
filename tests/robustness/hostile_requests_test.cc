// Hostile requests against the real server binary over loopback: paths that try to leave the
// library, broken JSON bodies, bad byte ranges, broken HTTP framing, and slow, half-closed and
// vanishing clients. Whatever arrives, the server answers with a clear client error or a
// well-formed reply, shows nothing from outside its folders, keeps its stored files intact and
// stays up for everyone else.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "http/url_encoding.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"
#include "support/linux_only.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::httpRequest;
using testing::openFilesNamed;
using testing::serverHeldConnections;
using testing::WireConnection;
using testing::WireReply;

// Planted in every file outside the library; no reply may ever carry it.
constexpr char kSecretMark[] = "KELLOMA-OUTSIDE-7f3a91";
constexpr int kRangeFileSize = 1000;
constexpr int64_t kBigFileSize = 64 << 20;

std::string secretSubtitle() {
  return std::string("1\n00:00:01,000 --> 00:00:02,000\n") + kSecretMark + "\n";
}

// Byte i of the range test file.
char rangeByte(int i) { return static_cast<char>('A' + (i * 7) % 26); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool isPathError(const std::string& body) {
  return body == "invalid path\n" || body == "path escape\n" || body == "unknown root\n";
}

// Waits (within the hang guard) until pred holds; returns its last value.
template <typename Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One server on one temporary library for the whole suite: a root "movies" with a real video,
// subtitle files and nested folders, and secret files beside the root and elsewhere in the home.
class HostileRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing::TempDir();
    std::string lib = tmp->mkdir("lib");
    rootDir = tmp->mkdir("lib/Movies");
    testing::makeVideo(rootDir + "/clip.mp4", 1, 64, 36);
    tmp->write("lib/Movies/clip.srt", "1\n00:00:00,500 --> 00:00:01,000\nInside\n");
    tmp->write("lib/Movies/Nested/Deeper/part.mp4", "not really a video");
    tmp->write("lib/Movies/Nested/Deeper/part.srt", "1\n00:00:00,000 --> 00:00:01,000\nDeep\n");
    std::string ranges;
    for (int i = 0; i < kRangeFileSize; ++i) ranges.push_back(rangeByte(i));
    tmp->write("lib/Movies/ranges.dat", ranges);
    tmp->write("lib/Movies/empty.dat", "");
    // Pages in a media folder, by name and by content.
    tmp->write("lib/Movies/evil.html", "<html><script>fetch('/api/admin/roots')</script></html>");
    tmp->write("lib/Movies/readme.nfo", "<html><body><script>alert(1)</script>");
    {
      std::ofstream big(rootDir + "/big.dat", std::ios::binary);  // sparse: cheap to make
      big.seekp(kBigFileSize - 1);
      big.put('z');
    }
    // Outside the root: beside it, named like the root (what the root's own "subtitles" would
    // be), and elsewhere in the home.
    secretBeside = tmp->write("lib/secret.srt", secretSubtitle());
    tmp->write("lib/Movies.srt", secretSubtitle());
    std::string home = tmp->mkdir("home");
    secretElsewhere = tmp->write("home/elsewhere/secret.srt", secretSubtitle());
    json cfg{{"hostName", "Hostile"},
             {"roots", json::array({{{"id", "movies"}, {"label", "Movies"}, {"dir", rootDir}}})}};
    tmp->write("home/.local/share/kelloma/config.json", cfg.dump());
    testing::ServerProcess::Options opts;
    opts.home = home;
    server = new testing::ServerProcess(opts);
    serverPid = server->pid();
    dataDir = server->dataDir();
  }
  static void TearDownTestSuite() {
    delete server;
    delete tmp;
  }

  // After each group: the same process still runs, answers ping, and the sanitizers saw nothing.
  void TearDown() override {
    ASSERT_TRUE(server->running()) << server->stderrText();
    EXPECT_EQ(server->pid(), serverPid);
    auto ping = httpGet(port(), "/api/ping");
    ASSERT_EQ(ping.status, 200) << ping.error;
    EXPECT_EQ(json::parse(ping.body)["name"], "Hostile");
    std::string err = server->stderrText();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  static int port() { return server->port(); }
  static std::string dataFile(const std::string& name) {
    auto text = readFile(dataDir + "/" + name);
    return text ? *text : std::string();
  }
  // Posts a progress that surely is stored, so that state.json exists.
  static void storeSomeProgress() {
    auto r = httpRequest(port(), "POST", "/api/progress",
                         R"({"root":"movies","path":"clip.mp4","progressMs":15000})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static inline testing::TempDir* tmp = nullptr;
  static inline testing::ServerProcess* server = nullptr;
  static inline int serverPid = 0;
  static inline std::string rootDir, secretBeside, secretElsewhere, dataDir;
};

// An endpoint that names a video or folder by root and path.
struct PathEndpoint {
  const char* name;
  // Builds the request from the root and path, both as the query spells them.
  std::function<testing::HttpReply(int port, const std::string& root, const std::string& path)>
      call;
  bool servesFile;  // never 200 for something that is not there
};

std::vector<PathEndpoint> pathEndpoints() {
  auto get = [](std::string prefix, std::string suffix = "") {
    return [prefix, suffix](int port, const std::string& root, const std::string& path) {
      return httpGet(port, prefix + "root=" + root + "&path=" + path + suffix);
    };
  };
  // JSON bodies carry the decoded text, as a headset would send it.
  auto post = [](std::string target, json extra) {
    return [target, extra](int port, const std::string& root, const std::string& path) {
      json body = extra;
      body["root"] = percentDecode(root, true).value_or(root);
      body["path"] = percentDecode(path, true).value_or(path);
      return httpRequest(port, "POST", target, encodeJSON(body));
    };
  };
  return {
      {"list", get("/api/list?"), false},
      {"list flat", get("/api/list?mode=flat&"), false},
      {"media", get("/api/media?"), true},
      {"media HEAD",
       [](int port, const std::string& root, const std::string& path) {
         return httpRequest(port, "HEAD", "/api/media?root=" + root + "&path=" + path);
       },
       true},
      {"thumb", get("/api/thumb?"), true},
      {"subs", get("/api/subs?"), false},
      // A subtitle file beside a named video loads whether or not the video exists.
      {"cues ext", get("/api/subs/cues?", "&track=ext%3Aclip.srt"), false},
      {"cues ext secret", get("/api/subs/cues?", "&track=ext%3Asecret.srt"), true},
      {"cues ai", get("/api/subs/cues?", "&track=ai%3Aorig"), true},
      {"export", get("/api/admin/subs/export?", "&track=ext%3Aclip.srt"), false},
      {"progress", post("/api/progress", {{"progressMs", 12000}}), false},
      {"generate", post("/api/subs/generate", {{"startAtMs", 0}}), true},
  };
}

// Every spelling of a way out of the root, against every endpoint that takes a path: a clear
// client error, and never a byte of what lies outside.
TEST_F(HostileRequestsTest, PathsThatLeaveTheRootAreRefusedEverywhere) {
  storeSomeProgress();
  std::string absSecret = queryEscape(secretBeside);
  std::string absElsewhere = queryEscape(secretElsewhere);
  struct Case {
    std::string path;  // as the query spells it
    bool staysInRoot;  // cleans to a name inside the root (that does not exist)
  } cases[] = {
      {"..", false},
      {"../secret.srt", false},
      {"../Movies.srt", false},
      {"..%2Fsecret.srt", false},
      {"%2e%2e%2fsecret.srt", false},
      {"%2E%2E%2F%2E%2E%2Fsecret.srt", false},
      {"%2e%2e", false},
      {"..%252fsecret.srt", false},  // decodes once to "..%2fsecret.srt": still a ".." name
      {"..%5Csecret.srt", false},
      {"sub%5C..%5C..%5Csecret.srt", false},
      {"Nested%5CDeeper%5C..%5C..%5C..%5Csecret.srt", false},
      {"Nested/Deeper/../../../secret.srt", false},
      {"Nested/../../secret.srt", false},
      {"./../secret.srt", false},
      {"Nested/Deeper/../../../Movies/../secret.srt", false},
      {"../../../../../../../../../../etc/passwd", false},
      {"..x", false},
      {"C:/x", false},
      {"c:%5Cx", false},
      {"C:%5CWindows%5Cwin.ini", false},
      {"//server/share", false},
      {"%5C%5Cserver%5Cshare%5Csecret.srt", false},
      {"%5C%5C%3F%5CC:%5Cx", false},
      {"..%00", false},
      {"%00", false},
      {"clip.mp4%00../../secret.srt", false},
      {"clip.mp4%00", false},
      {repeat("a/", 700) + repeat("../", 701) + "secret.srt", false},
      {"/etc/passwd", true},  // a single leading separator stays inside the root
      {absSecret, true},
      {absElsewhere, true},
      {"%252e%252e%252fsecret.srt", true},  // decodes once to a plain (odd) name
      {"%C0%AE%C0%AE/secret.srt", true},    // overlong UTF-8 dots are no dots
      {"%E0%80%AE%E0%80%AE/secret.srt", true},
      {"%C0%AE%C0%AE%C0%AFsecret.srt", true},
      {"%EF%BC%8E%EF%BC%8E/secret.srt", true},  // full-width dots
      {".../../secret.srt", true},              // "..." is a name; its ".." takes it back
      {"C:secret.srt", true},
      {"%2Fsecret.srt", true},
  };
  for (const auto& ep : pathEndpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ep.name) + " path=" + c.path.substr(0, 80));
      auto r = ep.call(port(), "movies", c.path);
      ASSERT_NE(r.status, 0) << "no reply: " << r.error;
      EXPECT_EQ(r.body.find(kSecretMark), std::string::npos);
      if (!c.staysInRoot) {
        EXPECT_EQ(r.status, 400) << r.body;
        if (ep.name != std::string("media HEAD")) {
          EXPECT_TRUE(isPathError(r.body)) << r.body;
        }
        continue;
      }
      EXPECT_LT(r.status, 500) << r.body;
      if (ep.servesFile) {
        EXPECT_GE(r.status, 400) << r.body;
      }
    }
  }
  // No progress was ever stored under a key that leaves the root.
  json state = json::parse(dataFile("state.json"));
  for (const auto& [key, value] : state.items()) {
    EXPECT_TRUE(key.starts_with("movies/")) << key;
    EXPECT_EQ(key.find(".."), std::string::npos) << key;
  }
}

TEST_F(HostileRequestsTest, RootIdsThatNameNoRootAreRefused) {
  for (const auto& ep : pathEndpoints()) {
    for (const std::string& root :
         std::vector<std::string>{"nope", "..", "movies%2F..", "movies%2F", "MOVIES", "Movies",
                                  "movies%00", "%00", "movies%20", "%2E%2E%2Fsecret.srt",
                                  "movies%5C", "%5C%5Cserver%5Cshare", std::string(4000, 'r')}) {
      SCOPED_TRACE(std::string(ep.name) + " root=" + root.substr(0, 60));
      auto r = ep.call(port(), root, "clip.mp4");
      EXPECT_EQ(r.status, 400) << r.error;
      if (ep.name != std::string("media HEAD")) {
        EXPECT_EQ(r.body, "unknown root\n");
      }
    }
  }
}

// The subtitle endpoints name a video, never the root folder itself (whose "folder" would be the
// one holding the root), and a track names a file beside the video and nothing else.
TEST_F(HostileRequestsTest, SubtitleTracksStayBesideTheirVideo) {
  struct Case {
    std::string target;
  } cases[] = {
      {"/api/subs?root=movies&path="},
      {"/api/subs?root=movies&path=."},
      {"/api/subs?root=movies&path=%2F"},
      {"/api/subs?root=movies&path=%5C"},
      {"/api/subs?root=movies&path=Nested%2F.."},
      {"/api/subs/cues?root=movies&path=&track=ext%3AMovies.srt"},
      {"/api/subs/cues?root=movies&path=.&track=ext%3AMovies.srt"},
      {"/api/admin/subs/export?root=movies&path=%2F&track=ext%3AMovies.srt"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A..%2Fsecret.srt"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A..%5Csecret.srt"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A" + queryEscape(secretBeside)},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A" + queryEscape(secretElsewhere)},
      {"/api/subs/cues?root=movies&path=Nested%2FDeeper%2Fpart.mp4&track=ext%3A..%2F..%2F..%2F"
       "secret.srt"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A.."},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3A"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Asecret.srt%00.srt"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Aclip.srt%00"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ai%3Atr%3A..%2F..%2Fsecret"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ai%3Abi%3A.."},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ai%3Aorig%00"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=ai%3Atr%3A" + std::string(200, 'x')},
      {"/api/subs/cues?root=movies&path=clip.mp4&track=%2Fetc%2Fpasswd"},
      {"/api/subs/cues?root=movies&path=clip.mp4&track="},
      {"/api/admin/subs/export?root=movies&path=clip.mp4&track=ext%3A..%2F..%2Fsecret.srt"},
      {"/api/admin/subs/export?root=movies&path=clip.mp4&track=ai%3Abi%3A..%2F..%2Fx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = httpGet(port(), c.target);
    EXPECT_GE(r.status, 400) << r.error << r.body;
    EXPECT_LT(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find(kSecretMark), std::string::npos);
  }
  // The file that is beside the video still loads: the refusals above are not blanket ones.
  auto inside = httpGet(port(), "/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Aclip.srt");
  ASSERT_EQ(inside.status, 200);
  EXPECT_NE(inside.body.find("Inside"), std::string::npos);
  for (const char* target : {"/api/subs/generate"}) {
    for (const char* path : {"", ".", "/", "\\", "Nested", "Nested/.."}) {
      SCOPED_TRACE(std::string(target) + " path=" + path);
      auto r = httpRequest(port(), "POST", target,
                           encodeJSON(json{{"root", "movies"}, {"path", path}, {"startAtMs", 0}}));
      EXPECT_EQ(r.status, 400) << r.body;
    }
  }
}

// A POST endpoint with a body, and the member whose type the typed cases get wrong.
struct BodyEndpoint {
  const char* target;
  const char* member;
};

constexpr BodyEndpoint kBodyEndpoints[] = {
    {"/api/progress", "progressMs"},
    {"/api/subs/generate", "startAtMs"},
    {"/api/admin/roots", "dir"},
    {"/api/admin/network-sources", "kind"},
    {"/api/admin/settings", "hostName"},
    {"/api/admin/open-folder", "id"},
    {"/api/admin/subs/config", "asrEngine"},
    {"/api/admin/subs/download", "assetId"},
    {"/api/admin/subs/pregen", "action"},
};

// Broken bodies on every POST endpoint: a clear 400, and the stored files exactly as before.
TEST_F(HostileRequestsTest, MalformedJSONBodiesAreRefusedAndChangeNothing) {
  storeSomeProgress();
  std::string configBefore = dataFile("config.json");
  std::string stateBefore = dataFile("state.json");
  ASSERT_FALSE(configBefore.empty());
  ASSERT_FALSE(stateBefore.empty());
  const size_t deep = 100000;
  auto nested = [&](const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (size_t i = 0; i < deep; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < deep; ++i) s += close;
    return s;
  };
  // "M" stands for the endpoint's member.
  std::vector<std::string> bodies = {
      "",
      " \r\n\t",
      "{",
      "{\"",
      "{\"M\":",
      "{\"M\":\"unterminated",
      "{\"M\" 1}",
      "{M:1}",
      "{'M':'x'}",
      "[",
      "null",
      "true",
      "42",
      "\"text\"",
      "[]",
      "[{\"M\":\"x\"}]",
      "\xff\xfe{}",
      "{\"M\":\"\xff\xfe\"}",
      "{\"M\":\"\xc0\xae\xc0\xae\"}",
      "{\"M\":\"\xed\xa0\x80\"}",  // a UTF-16 surrogate written as UTF-8
      "{\"M\":\"\\ud800\"}",
      "{\"M\":1e999}",
      "{\"M\":-1e999}",
      "{\"M\":99999999999999999999999}",
      "{\"M\":-99999999999999999999999}",
      "{\"M\":[1,2]}",
      "{\"M\":{\"x\":1}}",
      "{\"M\":true}",
      "{\"M\":0.5e1x}",
      "{\"M\":NaN}",
      "{\"M\":Infinity}",
      "{\"M\":\"x\",}",
  };
  // Costly to parse, so each goes to one endpoint in turn: the parser is the same for all. Those
  // within every endpoint's body limit are parsed and refused; the larger ones are refused
  // before they are read.
  const size_t shallow = 1500;
  std::vector<std::string> costly = {
      std::string(deep, '['),
      nested("[", "", "]"),
      nested("{\"M\":", "1", "}"),
      "{\"M\":" + std::string(deep, '['),
      "{\"M\":\"x\"" + std::string(1 << 20, ' '),
      std::string(shallow, '['),
      nested("[", "", "]").substr(deep - shallow, 2 * shallow),
      "{\"M\":" + std::string(shallow, '['),
      "{\"M\":\"x\"" + std::string(12 << 10, ' '),
  };
  const size_t smallestBodyLimit = 16 << 10;
  const size_t endpoints = std::size(kBodyEndpoints);
  for (size_t e = 0; e < endpoints; ++e) {
    const BodyEndpoint& ep = kBodyEndpoints[e];
    std::vector<std::string> sent = bodies;
    for (size_t i = e; i < costly.size(); i += endpoints) sent.push_back(costly[i]);
    for (const auto& raw : sent) {
      std::string body = raw;
      for (size_t at = body.find("\"M\""); at != std::string::npos && at < 64;
           at = body.find("\"M\"", at + 1)) {
        body.replace(at, 3, std::string("\"") + ep.member + "\"");
      }
      if (body.starts_with("{M:")) body.replace(1, 1, ep.member);
      if (body.starts_with("{'M'")) body.replace(2, 1, ep.member);
      SCOPED_TRACE(std::string(ep.target) + " body=" + body.substr(0, 40));
      auto r = httpRequest(port(), "POST", ep.target, body);
      if (body.size() > smallestBodyLimit) {
        EXPECT_TRUE(r.status == 400 || r.status == 413) << r.status << r.error << r.body;
      } else {
        EXPECT_EQ(r.status, 400) << r.error << r.body;
      }
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(dataFile("config.json"), configBefore);
  EXPECT_EQ(dataFile("state.json"), stateBefore);
  EXPECT_NO_THROW(json::parse(dataFile("config.json")));
  EXPECT_NO_THROW(json::parse(dataFile("state.json")));
}

// A body larger than the server takes is refused before it is read, and a declared length that
// never arrives does not hold the server's other clients up.
TEST_F(HostileRequestsTest, OversizedBodiesAreRefused) {
  std::string configBefore = dataFile("config.json");
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length over the limit",
       "POST /api/admin/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9000000\r\n\r\n"},
      {"huge declared length",
       "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Length: 99999999999999999999\r\n\r\n"},
      {"chunk over the limit",
       "POST /api/admin/roots HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFF\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto replies = conn.readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << conn.received();
    EXPECT_GE(replies[0].status, 400);
    EXPECT_LT(replies[0].status, 500);
    EXPECT_TRUE(conn.readUntilClosed());
  }
  // A body just over the limit, sent in full while the server refuses it: the refusal may come
  // back, or the connection may be reset under the rest of the body; never a success.
  const std::string body = "{\"hostName\":\"Big\"}" + std::string(8 * 1024 * 1024 + 1, ' ');
  WireConnection big(port());
  big.send("POST /api/admin/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(big.readUntilClosed()) << "the connection stayed open";
  for (const auto& reply : testing::parseReplies(big.received())) EXPECT_NE(reply.status, 200);
  EXPECT_EQ(dataFile("config.json"), configBefore);
}

// Each route takes the body it needs and no more: none where it reads none, a few KiB for the
// small posts. The refusal comes before the body is read, so announcing a large body holds no
// memory.
// The stored positions without the times they were stored at: storing the same position again
// is no change, even when the clock has moved on to the next second meanwhile.
json storedPositions(const std::string& stateText) {
  json state = json::parse(stateText);
  for (auto& [key, record] : state.items()) record.erase("updatedAt");
  return state;
}

TEST_F(HostileRequestsTest, BodiesAreSizedPerRoute) {
  storeSomeProgress();
  json stateBefore = storedPositions(dataFile("state.json"));
  auto padded = [](const std::string& json, size_t size) {
    return json + std::string(size - json.size(), ' ');
  };
  std::string progress = R"({"root":"movies","path":"clip.mp4","progressMs":15000})";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int want;
  } cases[] = {
      {"GET", "/api/ping", "x", 413},
      {"POST", "/api/media?root=movies&path=clip.mp4", std::string(1 << 20, 'm'), 413},
      {"GET", "/api/list?root=movies", "{}", 413},
      {"POST", "/api/thumb?root=movies&path=clip.mp4", "x", 413},
      {"DELETE", "/api/subs/job", "x", 413},
      {"POST", "/api/admin/rescan", std::string(17 << 10, ' '), 413},
      {"POST", "/nowhere", "x", 413},
      {"POST", "/api/progress", padded(progress, 16 << 10), 200},
      {"POST", "/api/progress", padded(progress, (16 << 10) + 1), 413},
      {"POST", "/api/admin/subs/config", padded("{}", 60 << 10), 200},
      {"POST", "/api/admin/subs/config", padded("{}", 100 << 10), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::to_string(c.body.size()));
    auto r = httpRequest(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want) << r.error << r.body;
    if (c.want == 413) {
      EXPECT_EQ(r.body, "request body too large\n");
    }
  }
  EXPECT_EQ(storedPositions(dataFile("state.json")), stateBefore);
  // 30 clients announcing 8 MiB each to a route that reads no body are refused at once, before
  // they send it.
  std::vector<std::unique_ptr<WireConnection>> announcers;
  for (int i = 0; i < 30; ++i) {
    announcers.push_back(std::make_unique<WireConnection>(port()));
    announcers.back()->send(
        "POST /api/media?root=movies&path=clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 8388608\r\n\r\n" +
        std::string(64 << 10, 'm'));
  }
  for (auto& a : announcers) {
    auto replies = a->readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << a->received().substr(0, 200);
    EXPECT_EQ(replies[0].status, 413);
  }
}

// The dashboard's own names (root ids, folders, source ids) given as ways out or as nothing at
// all: refused, and the configuration stays as it was.
TEST_F(HostileRequestsTest, AdminNamesThatNameNothingAreRefused) {
  std::string configBefore = dataFile("config.json");
  std::string nulDir = rootDir;
  nulDir.push_back('\0');
  nulDir += "junk";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int want;
  } cases[] = {
      {"DELETE", "/api/admin/roots?id=..", "", 404},
      {"DELETE", "/api/admin/roots?id=movies%2F..", "", 404},
      {"DELETE", "/api/admin/roots?id=movies%00", "", 404},
      {"DELETE", "/api/admin/roots?id=%20%20", "", 404},
      {"DELETE", "/api/admin/network-sources?id=..%2F..", "", 404},
      {"DELETE", "/api/admin/network-sources?id=", "", 404},
      {"POST", "/api/admin/open-folder", R"({"id":"../movies"})", 404},
      {"POST", "/api/admin/open-folder", R"({"id":"movies\u0000"})", 404},
      {"POST", "/api/admin/roots", R"({"label":"x","dir":""})", 400},
      {"POST", "/api/admin/roots", R"({"label":"x","dir":"no-such-folder/../../nowhere"})", 400},
      {"POST", "/api/admin/roots", encodeJSON(json{{"label", "x"}, {"dir", secretBeside}}), 400},
      {"POST", "/api/admin/roots", encodeJSON(json{{"label", "x"}, {"dir", rootDir}}), 400},
      {"POST", "/api/admin/roots", encodeJSON(json{{"label", "x"}, {"dir", nulDir}}), 400},
      {"POST", "/api/admin/roots", R"({"label":"x","dir":"C:\\nowhere"})", 400},
      {"POST", "/api/admin/roots", R"({"label":"x","dir":"\\\\server\\share"})", 400},
      {"POST", "/api/admin/subs/pregen", R"({"action":"start","rootId":"../movies"})", 400},
      {"POST", "/api/admin/subs/pregen", R"({"action":"../../scan"})", 400},
      {"POST", "/api/admin/subs/download", R"({"assetId":"../../etc/passwd"})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = httpRequest(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want) << r.error << r.body;
    EXPECT_EQ(r.body.find(kSecretMark), std::string::npos);
  }
  EXPECT_EQ(dataFile("config.json"), configBefore);
}

// Every well-formed reply to a ranged request for the 1000-byte test file, checked byte by byte.
void expectWellFormedRangeReply(const testing::HttpReply& r, const std::string& file) {
  if (r.status == 200) {
    EXPECT_EQ(r.body, file);
    return;
  }
  if (r.status == 416) {
    EXPECT_EQ(r.header("Content-Range"), "bytes */" + std::to_string(file.size()));
    return;
  }
  ASSERT_EQ(r.status, 206) << r.body;
  std::regex rangeRe(R"(bytes (\d+)-(\d+)/(\d+))");
  auto checkPart = [&](const std::string& contentRange, const std::string& data) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(contentRange, m, rangeRe)) << contentRange;
    size_t first = std::stoul(m[1].str()), last = std::stoul(m[2].str());
    EXPECT_EQ(std::stoul(m[3].str()), file.size());
    ASSERT_LE(first, last) << contentRange;
    ASSERT_LT(last, file.size()) << contentRange;
    EXPECT_EQ(data, file.substr(first, last - first + 1)) << contentRange;
  };
  std::string type = r.header("Content-Type");
  if (!type.starts_with("multipart/byteranges; boundary=")) {
    checkPart(r.header("Content-Range"), r.body);
    return;
  }
  std::string boundary = "--" + type.substr(type.find('=') + 1);
  size_t at = 0;
  int parts = 0;
  for (;;) {
    size_t b = r.body.find(boundary, at);
    ASSERT_NE(b, std::string::npos);
    size_t after = b + boundary.size();
    if (r.body.compare(after, 2, "--") == 0) break;
    size_t headEnd = r.body.find("\r\n\r\n", after);
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = r.body.substr(after, headEnd - after);
    std::smatch m;
    std::regex crRe(R"(Content-Range: (bytes \d+-\d+/\d+))");
    ASSERT_TRUE(std::regex_search(head, m, crRe)) << head;
    size_t dataStart = headEnd + 4;
    size_t next = r.body.find("\r\n" + boundary, dataStart);
    ASSERT_NE(next, std::string::npos);
    checkPart(m[1].str(), r.body.substr(dataStart, next - dataStart));
    at = next + 2;
    ++parts;
  }
  EXPECT_GE(parts, 2);
}

TEST_F(HostileRequestsTest, BadRangesGetWellFormedReplies) {
  std::string file;
  for (int i = 0; i < kRangeFileSize; ++i) file.push_back(rangeByte(i));
  std::string hundreds = "bytes=";
  for (int i = 0; i < 300; ++i)
    hundreds += (i ? "," : "") + std::to_string(i * 3) + "-" + std::to_string(i * 3);
  std::string overlapping = "bytes=";
  for (int i = 0; i < 200; ++i) overlapping += (i ? "," : "") + std::string("10-12");
  struct Case {
    std::string range;
    std::set<int> allowed;
  } cases[] = {
      {"bytes=abc", {200, 416}},
      {"bytes=5-1", {200, 416}},
      {"bytes=-0", {200, 416}},
      {"bytes=-0,-0", {200, 416}},
      {"bytes=99999999999999999999-", {200, 416}},
      {"bytes=18446744073709551616-18446744073709551617", {200, 416}},
      {"bytes=-99999999999999999999", {200, 206, 416}},
      {"bytes=0-99999999999999999999", {200, 206, 416}},
      {"bytes=1000-", {416}},
      {"bytes=1000-1000", {416}},
      {"bytes=0-0", {206}},
      {"bytes=999-", {206}},
      {"bytes=500-99999", {206}},
      {"bytes=-100", {206}},
      {"bytes=-5000", {200, 206}},
      {"bytes= 0 - 1 ", {206}},
      {"bytes=0-1,5-6", {206}},
      {"bytes=0-10,5-15", {206}},
      {"bytes=0-499,250-749,500-999", {200, 206}},
      {"bytes=0-0,1000-2000", {206}},
      {hundreds, {206}},
      {overlapping, {200, 206}},
      {"bytes=", {200, 416}},
      {"bytes=,,,,", {200, 416}},
      {"bytes=-", {200, 416}},
      {"bytes=1-2-3", {200, 416}},
      {"bytes=--1", {200, 416}},
      {"bytes=+1-2", {200, 416}},
      {"bytes=0x10-0x20", {200, 416}},
      {"bits=0-1", {200, 416}},
      {"bytes=1-2;q=0", {200, 416}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 60));
    auto r = httpRequest(port(), "GET", "/api/media?root=movies&path=ranges.dat", "",
                         {{"Range", c.range}});
    ASSERT_NE(r.status, 0) << r.error;
    EXPECT_TRUE(c.allowed.count(r.status)) << r.status;
    expectWellFormedRangeReply(r, file);
  }
  // An empty file has no byte to give.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=-0", "bytes=0-0"}) {
    SCOPED_TRACE(std::string("empty file ") + range);
    auto r =
        httpRequest(port(), "GET", "/api/media?root=movies&path=empty.dat", "", {{"Range", range}});
    ASSERT_NE(r.status, 0) << r.error;
    EXPECT_TRUE(r.status == 200 || r.status == 416) << r.status;
    expectWellFormedRangeReply(r, "");
  }
  // Garbage in the conditional headers is ignored rather than failed on.
  for (const char* header : {"If-Range", "If-Modified-Since", "If-Unmodified-Since"}) {
    auto r =
        httpRequest(port(), "GET", "/api/media?root=movies&path=ranges.dat", "",
                    {{header, "Mon, 99 Foo 2020 99:99:99 GMT \xff\xfe"}, {"Range", "bytes=0-9"}});
    EXPECT_TRUE(r.status == 200 || r.status == 206) << header << " " << r.status;
    expectWellFormedRangeReply(r, file);
  }
}

// Methods an endpoint does not take are refused with 405; endpoints that take any method still
// answer odd ones without failing.
TEST_F(HostileRequestsTest, UnknownAndDisallowedMethods) {
  struct Case {
    const char* method;
    const char* target;
    int want;
  } cases[] = {
      {"PUT", "/api/progress", 405},
      {"DELETE", "/api/progress", 405},
      {"GET", "/api/progress", 405},
      {"PATCH", "/api/subs/generate", 405},
      {"BREW", "/api/subs/generate", 405},
      {"PUT", "/api/admin/roots", 405},
      {"GET", "/api/admin/roots", 405},
      {"BREW", "/api/admin/network-sources", 405},
      {"DELETE", "/api/admin/settings", 405},
      {"PATCH", "/api/admin/browse", 405},
      {"GET", "/api/admin/open-folder", 405},
      {"PUT", "/api/admin/rescan", 405},
      {"GET", "/api/admin/subs/config", 405},
      {"DELETE", "/api/admin/subs/download", 405},
      {"BREW", "/api/admin/subs/pregen", 405},
      {"BREW", "/api/ping", 200},
      {"PUT", "/api/list?root=movies", 200},
      {"PATCH", "/api/subs/job", 200},
      {"OPTIONS", "/api/network-sources", 200},
      {"BREW", "/api/media?root=movies&path=ranges.dat", 200},
      {"BREW", "/api/nothing-here", 404},
      {"TRACE", "/", 200},
      {"M-SEARCH", "*", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = httpRequest(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.want) << r.error << r.body;
  }
}

// Raw bytes that are no proper request: a 4xx and a closed connection, or for odd but valid
// requests an ordinary reply; never a server error and never a connection left hanging.
TEST_F(HostileRequestsTest, MalformedRequestLinesAndHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;  // must be answered with a 4xx
  } cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", true},
      {"method only", "GET\r\n\r\n", true},
      {"no version", "GET /api/ping\r\n\r\n", true},
      {"bad version", "GET /api/ping HTTP/x.y\r\n\r\n", true},
      {"lower-case version", "GET /api/ping http/1.1\r\n\r\n", true},
      {"space in target", "GET /api/ ping HTTP/1.1\r\n\r\n", true},
      {"control byte in target", std::string("GET /api/\x01ping HTTP/1.1\r\n\r\n"), true},
      {"header without colon", "GET /api/ping HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", true},
      {"space in header name", "GET /api/ping HTTP/1.1\r\nBad Name: y\r\n\r\n", true},
      {"NUL in header value", std::string("GET /api/ping HTTP/1.1\r\nX: a\0b\r\n\r\n", 34), true},
      {"bad content length", "POST /api/progress HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true},
      {"negative content length", "POST /api/progress HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       true},
      {"two content lengths",
       "POST /api/progress HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", true},
      {"bad chunk size",
       "POST /api/progress HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nhi\r\n0\r\n\r\n",
       true},
      {"TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15), true},
      {"long target", "GET /" + std::string(1100000, 'a') + " HTTP/1.1\r\n\r\n", true},
      {"header flood",
       [] {
         std::string s = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 70000; ++i) s += "X-Flood-" + std::to_string(i) + ": y\r\n";
         return s + "\r\n";
       }(),
       true},
      {"huge header", "GET /api/ping HTTP/1.1\r\nX-Big: " + std::string(1100000, 'b') + "\r\n\r\n",
       true},
      {"folded header", "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\n\r\n", false},
      {"absolute target", "GET http://evil.example/api/ping HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"bad escape in path", "GET /api/ping%zz HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"bad escape in query", "GET /api/list?root=%zz&path=%%% HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"leading blank lines", "\r\n\r\nGET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"future version", "GET /api/ping HTTP/1.9\r\nHost: x\r\n\r\n", false},
      {"odd host", "GET /api/ping HTTP/1.1\r\nHost: \xff\xfe:99999\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireConnection conn(port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);  // the server may refuse before all is sent
    auto replies = conn.readReplies(1);
    if (c.refused) {
      ASSERT_EQ(replies.size(), 1u) << conn.received().substr(0, 200);
      EXPECT_GE(replies[0].status, 400);
      EXPECT_LT(replies[0].status, 500);
      EXPECT_EQ(replies[0].header("Connection"), "close");
      EXPECT_TRUE(conn.readUntilClosed());
    } else {
      ASSERT_EQ(replies.size(), 1u) << conn.received().substr(0, 200);
      EXPECT_LT(replies[0].status, 500);
    }
  }
}

// Other web apps on 127.0.0.1 leave large cookies in the browser; the dashboard still answers.
TEST_F(HostileRequestsTest, LargeHeaderBlocksAreServed) {
  std::string fields = "Cookie: session=" + std::string(200000, 's') + "\r\n";
  for (int i = 0; i < 12; ++i) {
    fields += "X-Other-" + std::to_string(i) + ": " + std::string(60000, 'o') + "\r\n";
  }
  for (const char* target : {"/api/admin/status", "/api/ping", "/"}) {
    SCOPED_TRACE(target);
    WireConnection conn(port());
    ASSERT_TRUE(conn.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          fields + "Connection: close\r\n\r\n"));
    auto replies = conn.readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << conn.received().substr(0, 200);
    EXPECT_EQ(replies[0].status, 200);
  }
}

TEST_F(HostileRequestsTest, FramingVariantsAreServed) {
  {
    SCOPED_TRACE("HTTP/1.0 gets a 1.0 reply and the connection ends");
    WireConnection conn(port());
    conn.send("GET /api/ping HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(conn.readUntilClosed());
    auto replies = testing::parseReplies(conn.received());
    ASSERT_EQ(replies.size(), 1u) << conn.received();
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.0 200")) << conn.received();
  }
  {
    SCOPED_TRACE("chunked body with an extension and a trailer");
    std::string body = R"({"root":"movies","path":"chunked.mp4","progressMs":12345})";
    std::string req =
        "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    req += "10;ext=1\r\n" + body.substr(0, 16) + "\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 16);
    req += std::string(size) + "\r\n" + body.substr(16) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    WireConnection conn(port());
    conn.send(req);
    auto replies = conn.readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << conn.received();
    EXPECT_EQ(replies[0].status, 200) << replies[0].body;
    json state = json::parse(dataFile("state.json"));
    EXPECT_EQ(state["movies/chunked.mp4"]["progressMs"], 12345);
  }
  {
    SCOPED_TRACE("a client that waits for leave to send its body");
    std::string body = R"({"root":"movies","path":"expect.mp4","progressMs":31337})";
    WireConnection conn(port());
    conn.send(
        "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(conn.readAtLeast(interim.size()), interim);
    conn.send(body);
    auto replies = conn.readReplies(2);  // the interim reply, then the real one
    ASSERT_EQ(replies.size(), 2u) << conn.received();
    EXPECT_EQ(replies[0].status, 100);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(json::parse(dataFile("state.json"))["movies/expect.mp4"]["progressMs"], 31337);
  }
  {
    SCOPED_TRACE("pipelined requests are answered in order");
    std::string progress = R"({"root":"movies","path":"piped.mp4","progressMs":777})";
    WireConnection conn(port());
    conn.send(
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(progress.size()) + "\r\n\r\n" + progress +
        "PUT /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /api/media?root=movies&path=ranges.dat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Range: bytes=0-3\r\nConnection: close\r\n\r\n");
    auto replies = conn.readReplies(5);
    ASSERT_EQ(replies.size(), 5u) << conn.received();
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 405, 206}));
    EXPECT_EQ(replies[2].body, "{\"ok\":true}\n");
    EXPECT_EQ(replies[4].body,
              (std::string{rangeByte(0), rangeByte(1), rangeByte(2), rangeByte(3)}));
    EXPECT_TRUE(conn.readUntilClosed());
  }
}

// Framing a proxy in front of the server could read another way, and framing the server cannot
// bound, is refused and the connection closed: nothing sent after it is served as a request. What
// the client adds after a body (trailers) never changes how its request is judged.
TEST_F(HostileRequestsTest, AmbiguousOrUnboundedFramingIsRefused) {
  const std::string post = "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string smuggled = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked =
      "POST /api/admin/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // the replies before the server closes the connection
  } cases[] = {
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, {400}},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, {400}},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, {400}},
      {"no coding at all", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, {400}},
      {"a coding then a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       {400}},
      {"a length then a coding",
       post + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"chunked from HTTP/1.0",
       "POST /api/ping HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       {200}},
      {"a trailer posing as the page's origin",
       chunked + "0\r\nOrigin: http://evil.example\r\n\r\n",
       {200}},
      {"endless chunk extension", chunked + "1;ext=" + std::string(512 << 10, 'e'), {413}},
      {"endless trailers", chunked + "0\r\nX-Trailer: " + std::string(512 << 10, 't'), {431}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireConnection conn(port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);  // the server may refuse before all is sent
    ASSERT_TRUE(conn.readUntilClosed()) << "the connection stayed open";
    auto replies = testing::parseReplies(conn.received());
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses) << conn.received().substr(0, 300);
  }
}

// A client that trickles its headers holds only its own connection: between any two of its
// bytes, while its request is still incomplete, another client is served.
TEST_F(HostileRequestsTest, SlowClientDoesNotHoldUpOthers) {
  const std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  WireConnection slow(port());
  for (size_t i = 0; i + 1 < request.size(); ++i) {
    ASSERT_TRUE(slow.send(request.substr(i, 1)));
    // Read within the hang guard: a server held up by the slow client would never answer.
    WireConnection other(port());
    ASSERT_TRUE(other.send("GET /api/list?root=movies HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto replies = other.readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << "after " << i + 1 << " bytes of the slow request";
    EXPECT_EQ(replies[0].status, 200);
  }
  ASSERT_TRUE(slow.send(request.substr(request.size() - 1)));
  auto replies = slow.readReplies(1);
  ASSERT_EQ(replies.size(), 1u) << slow.received();
  EXPECT_EQ(replies[0].status, 200);
}

// A client that sends its request and then ends its writing side still gets every reply.
TEST_F(HostileRequestsTest, HalfClosedClientStillGetsItsReply) {
  std::string progress = R"({"root":"movies","path":"half.mp4","progressMs":4242})";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> want;
  } cases[] = {
      {"one GET", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {200}},
      {"a POST with its body",
       "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(progress.size()) + "\r\n\r\n" + progress,
       {200}},
      {"two pipelined",
       "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "GET /api/subs/job HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {200, 200}},
      {"an incomplete request", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", {}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireConnection conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    conn.shutdownWrite();
    ASSERT_TRUE(conn.readUntilClosed()) << "the server kept a finished connection open";
    std::vector<int> statuses;
    for (const auto& r : testing::parseReplies(conn.received())) statuses.push_back(r.status);
    if (c.want.empty()) {
      // An incomplete request may be refused, never answered as if it were whole.
      for (int s : statuses) EXPECT_GE(s, 400);
    } else {
      EXPECT_EQ(statuses, c.want) << conn.received();
    }
  }
  json state = json::parse(dataFile("state.json"));
  EXPECT_EQ(state["movies/half.mp4"]["progressMs"], 4242);
}

// A client that goes away in the middle of a large stream ends only that stream: the file is
// closed again and nothing else is disturbed.
TEST_F(HostileRequestsTest, ClientVanishingMidStreamReleasesTheFile) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    WireConnection conn(port());
    conn.send("GET /api/media?root=movies&path=big.dat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& got = conn.readAtLeast(2 << 20);
    ASSERT_GE(got.size(), size_t{2} << 20);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    EXPECT_GE(openFilesNamed(serverPid, "big.dat"), 1);
    conn.close(reset);
    EXPECT_TRUE(eventually([] { return openFilesNamed(serverPid, "big.dat") == 0; }))
        << "the server still holds the file of a stream nobody reads";
    auto r = httpRequest(port(), "GET", "/api/media?root=movies&path=big.dat", "",
                         {{"Range", "bytes=-1"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "z");
  }
}

// Hundreds of connections that send nothing, or half a request, leave the server serving;
// closing them gives back every socket.
TEST_F(HostileRequestsTest, ManyIdleConnectionsDoNotStarveTheServer) {
  std::vector<std::unique_ptr<WireConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<WireConnection>(port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 3 == 1) idle.back()->send("GET /api/pi");
    if (i % 3 == 2)
      idle.back()->send("POST /api/progress HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  }
  for (int i = 0; i < 10; ++i) {
    auto r = httpGet(port(), "/api/list?root=movies&path=Nested");
    ASSERT_EQ(r.status, 200) << r.error;
  }
  // The server took every one of them on.
  EXPECT_TRUE(eventually([] { return openFilesNamed(serverPid, "socket:") >= 300; }));
  idle.clear();
  EXPECT_TRUE(eventually([] { return serverHeldConnections(port()) == 0; }))
      << serverHeldConnections(port()) << " connections still held";
}

// A web page the user visits can point a domain of its own at this machine (DNS rebinding) and
// read the replies as its own. Every route refuses a Host that is no address, "localhost" or this
// machine's own name, so the stored network password, the library and the progress store stay
// out of reach; the dashboard's routes take only loopback names.
TEST_F(HostileRequestsTest, RebindingHostsAreRefusedOnEveryRoute) {
  const std::string password = "KELLOMA-SMB-PASSWORD-5e1d";
  auto added = httpRequest(port(), "POST", "/api/admin/network-sources",
                           encodeJSON(json{{"kind", "smb"},
                                           {"host", "nas"},
                                           {"share", "v"},
                                           {"username", "u"},
                                           {"password", password}}));
  ASSERT_EQ(added.status, 200) << added.body;
  storeSomeProgress();
  std::string configBefore = dataFile("config.json");
  std::string stateBefore = dataFile("state.json");
  std::string p = ":" + std::to_string(port());
  std::string me = systemHostName();
  std::vector<std::string> foreign = {
      "rebind.attacker.example" + p,
      "localhost.attacker.example" + p,
      "127.0.0.1.nip.io" + p,
      "127.0.0.1:abc",
      "localhost:",
      "[::1]:x",
      "::1",
      "127.1" + p,
  };
  if (!me.empty()) {
    foreign.push_back(me + ".attacker.example" + p);
    foreign.push_back(me + ".lan.attacker.example" + p);
  }
  struct Route {
    const char* method;
    std::string target;
    std::string body;
  };
  std::vector<Route> routes = {
      {"GET", "/api/ping", ""},
      {"GET", "/api/list?root=movies", ""},
      {"GET", "/api/recent", ""},
      {"GET", "/api/media?root=movies&path=clip.mp4", ""},
      {"GET", "/api/thumb?root=movies&path=clip.mp4", ""},
      {"GET", "/api/subs?root=movies&path=clip.mp4", ""},
      {"GET", "/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Aclip.srt", ""},
      {"GET", "/api/subs/job", ""},
      {"DELETE", "/api/subs/job", ""},
      {"GET", "/api/network-sources", ""},
      {"GET", "/", ""},
      {"GET", "/favicon.ico", ""},
      {"POST", "/api/progress", R"({"root":"movies","path":"clip.mp4","progressMs":99000})"},
      {"POST", "/api/subs/generate", R"({"root":"movies","path":"clip.mp4","startAtMs":0})"},
      {"GET", "/api/admin/status", ""},
      {"POST", "/api/admin/roots", R"({"label":"all","dir":"/"})"},
      {"POST", "/api/admin/settings", R"({"hostName":"Rebound"})"},
      {"GET", "/api/admin/subs/export?root=movies&path=clip.mp4&track=ext%3Aclip.srt", ""},
  };
  for (const auto& host : foreign) {
    for (const auto& route : routes) {
      SCOPED_TRACE(host + " " + route.method + " " + route.target);
      auto r = httpRequest(port(), route.method, route.target, route.body,
                           {{"Host", host}, {"Content-Type", "text/plain"}});
      EXPECT_EQ(r.status, 403) << r.error;
      EXPECT_EQ(r.body, "localhost only\n");
      EXPECT_EQ(r.body.find(password), std::string::npos);
    }
  }
  EXPECT_EQ(dataFile("config.json"), configBefore);
  EXPECT_EQ(dataFile("state.json"), stateBefore);

  // What the headset and the dashboard really send still passes.
  std::vector<std::string> headsetHosts = {"127.0.0.1" + p,    "localhost" + p, "[::1]" + p,
                                           "192.168.1.23" + p, "[fe80::1]" + p, "10.0.0.5"};
  std::vector<std::string> dashboardHosts = {"127.0.0.1" + p, "127.0.0.2" + p, "localhost" + p,
                                             "[::1]" + p};
  if (!me.empty()) {
    for (const char* suffix : {"", ".local", ".lan", ".fritz.box"}) {
      headsetHosts.push_back(me + suffix + p);
    }
    dashboardHosts.push_back(me + p);
  }
  for (const auto& host : headsetHosts) {
    SCOPED_TRACE(host);
    auto sources = httpRequest(port(), "GET", "/api/network-sources", "", {{"Host", host}});
    EXPECT_EQ(sources.status, 200);
    EXPECT_NE(sources.body.find(password), std::string::npos);
  }
  for (const auto& host : dashboardHosts) {
    SCOPED_TRACE(host);
    auto status = httpRequest(port(), "GET", "/api/admin/status", "",
                              {{"Host", host}, {"Origin", "http://" + host}});
    EXPECT_EQ(status.status, 200) << status.body;
  }
  // The headset's names are not the dashboard's, and the page's origin must be the Host's.
  std::vector<std::pair<std::string, std::string>> refusedAdmin = {
      {"192.168.1.23" + p, ""},
      {"127.0.0.1" + p, "http://rebind.attacker.example" + p},
      {"127.0.0.1" + p, "http://localhost" + p},
      {"127.0.0.1" + p, "null"},
  };
  if (!me.empty()) refusedAdmin.push_back({me + ".lan" + p, ""});
  for (const auto& [host, origin] : refusedAdmin) {
    SCOPED_TRACE(host + " / " + origin);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    auto r =
        httpRequest(port(), "POST", "/api/admin/settings", R"({"hostName":"Rebound"})", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "localhost only\n");
  }
  EXPECT_EQ(dataFile("config.json"), configBefore);
}

// A page or script lying in a media folder, opened from the server, must not run as the
// dashboard's origin: media, thumbnail and subtitle replies are never sniffed and are sandboxed,
// and a file a browser would run is served as a download. Videos keep their type and ranges.
TEST_F(HostileRequestsTest, MediaAndSubtitleRepliesAreInert) {
  auto expectInert = [](const testing::HttpReply& r) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
  };
  for (const char* name : {"evil.html", "readme.nfo"}) {
    SCOPED_TRACE(name);
    auto r = httpGet(port(), std::string("/api/media?root=movies&path=") + name);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    expectInert(r);
  }
  auto video = httpRequest(port(), "GET", "/api/media?root=movies&path=clip.mp4", "",
                           {{"Range", "bytes=0-99"}});
  EXPECT_EQ(video.status, 206);
  EXPECT_EQ(video.header("Content-Type"), "video/mp4");
  EXPECT_EQ(video.body.size(), 100u);
  expectInert(video);
  for (const char* target : {
           "/api/media?root=movies&path=missing.mp4",
           "/api/media?root=movies&path=..%2Fsecret.srt",
           "/api/thumb?root=movies&path=clip.mp4",
           "/api/thumb?root=movies&path=missing.mp4",
           "/api/subs?root=movies&path=clip.mp4",
           "/api/subs?root=nope&path=clip.mp4",
           "/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Aclip.srt",
           "/api/subs/cues?root=movies&path=clip.mp4&track=ext%3Amissing.srt",
           "/api/admin/subs/export?root=movies&path=clip.mp4&track=ext%3Aclip.srt",
       }) {
    SCOPED_TRACE(target);
    auto r = httpGet(port(), target);
    ASSERT_NE(r.status, 0) << r.error;
    expectInert(r);
    EXPECT_EQ(r.header("Content-Type").find("html"), std::string::npos);
  }
}

// Clients that ask for large replies and never read them, beside hundreds of idle connections,
// leave the server answering everyone else; when they go, everything they held is given back.
TEST_F(HostileRequestsTest, UnreadRepliesDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<WireConnection>> unread;
  for (int i = 0; i < 50; ++i) {
    unread.push_back(std::make_unique<WireConnection>(port()));
    ASSERT_TRUE(
        unread.back()->send("GET /api/media?root=movies&path=big.dat HTTP/1.1\r\nHost: "
                            "127.0.0.1\r\n\r\n"));
  }
  EXPECT_TRUE(eventually([] { return openFilesNamed(serverPid, "big.dat") >= 50; }));
  for (const char* target : {"/api/ping", "/api/list?root=movies", "/api/subs/job"}) {
    EXPECT_EQ(httpGet(port(), target).status, 200) << target;
  }
  auto tail = httpRequest(port(), "GET", "/api/media?root=movies&path=big.dat", "",
                          {{"Range", "bytes=-1"}});
  EXPECT_EQ(tail.status, 206);
  for (auto& conn : unread) conn->close(true);
  EXPECT_TRUE(eventually([] { return openFilesNamed(serverPid, "big.dat") == 0; }));
}

}  // namespace
}  // namespace kelloma
