/*
 * Exercises the admin endpoints for subtitle engines: status, configuration, component download
 * and advance generation. Most tests build a request in memory and hand it to the router, then
 * compare the reply with the server's own log, settings and job state. The fixture joins a server
 * record to the shared pregeneration fixture, whose root and settings changes are redirected into
 * that server's configuration. The last test repeats a few calls over HTTP against a separate
 * server process.
 */
#include "subtitles/engine_status.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/subtitle_engine_handlers.h"
#include "config/config_store.h"
#include "pregen/pregen_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace kelloma {
namespace {

using testing::PregenFixture;

// The server record the handlers work on (without ffmpeg), made before the fixture whose roots
// and settings it keeps.
struct ServerRecord {
  // Declared before the server, so the data folder exists when the server is built and is removed
  // only after it is gone.
  testing::TempDir serverData;
  Server srv{serverData.path()};
};

// Bases are built in the order listed and destroyed in reverse, so the server exists before the
// pregeneration fixture and outlives it. Swapping the two would break both.
class EngineStatusTest : protected ServerRecord, public PregenFixture {
 protected:
  EngineStatusTest() {
    // Called in this constructor's body because the overrides below take effect only from here on.
    // During the base constructor a virtual call would not reach them.
    setRoots({{"r", "lib"}});
    router = routes(srv);
  }

  void install(const std::vector<RootDef>& roots, const SubtitleConfig& settings) override {
    std::vector<FolderConfig> folders;
    for (const RootDef& r : roots) folders.push_back({r.ID, r.Label, r.Dir});
    srv.config.apply(false, "", folders, settings, {});
  }
  void updateSettings(const SubtitleConfig& settings) override {
    srv.config.updateSubtitleConfig(settings);
  }

  // Runs a request through the router without a socket and returns the finished reply. The default
  // peer is the local machine, since the admin endpoints answer any other address with 403.
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& peer = "127.0.0.1:40000") {
    Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.peer = peer;
    req.headers = {{"Host", "127.0.0.1:1339"}};
    Response w;
    router.dispatch(req, w);
    return w;
  }
  static json bodyJSON(const Response& w) { return json::parse(w.body); }

  Router router;
};

TEST_F(EngineStatusTest, FreshStatusShowsZeroRecordsAndTheCatalogue) {
  SubtitleConfig cfg = settings();
  // With a configured path that does not exist, the reply must report an empty program path
  // instead of echoing the setting.
  cfg.WhisperBin = "/nonexistent/whisper-cli";
  srv.config.updateSubtitleConfig(cfg);
  // The content is no real model: the presence of the file is enough for it to count as ready and
  // installed.
  serverData.write("models/ggml-silero-v6.2.0.bin", "vad");
  Response w = call("GET", "/api/admin/subs/status");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  // The ordered parser keeps the keys as they were sent, so the comparison below also fixes their
  // order in the reply.
  ordered_json j = ordered_json::parse(w.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"whisperReady", "whisperBinPath", "modelReady", "modelPath",
                                      "vadReady", "llamaReady", "llamaModelReady", "config", "job",
                                      "pregen", "download", "assets"}));
  EXPECT_EQ(j["whisperReady"], false);
  EXPECT_EQ(j["whisperBinPath"], "");
  EXPECT_EQ(j["vadReady"], true);
  // An idle download shows only these four fields; the asset, name and error are left out instead
  // of being sent empty.
  EXPECT_EQ(j["download"],
            ordered_json::parse(R"({"running":false,"progress":0,"doneMb":0,"totalMb":0})"));
  EXPECT_EQ(j["pregen"]["running"], false);
  EXPECT_EQ(j["job"]["running"], false);
  ASSERT_EQ(j["assets"].size(), 8u);
  for (const auto& a : j["assets"]) {
    EXPECT_EQ(a["installed"], a["id"] == "silero_vad") << a["id"];
    // The download address stays on the server, and the fixed field count catches any other field
    // that slips into the reply.
    EXPECT_FALSE(a.contains("url"));
    EXPECT_EQ(a.size(), 7u);
  }
}

// The catalogue's engine archives are built for Windows: elsewhere their rows say they cannot be
// installed, and a download of one is refused with what to do instead.
TEST_F(EngineStatusTest, EngineRowsWithoutAnArchiveForThisPlatformAreUnavailable) {
  struct Row {
    std::string id, program, setting;
  };
#ifdef _WIN32
  // With an empty list the loop below expects every row to be available, and no refusals are
  // tried.
  const std::vector<Row> unavailable;
#else
  const std::vector<Row> unavailable = {{"whisper_cuda", "whisper-cli", "whisperBin"},
                                        {"whisper_cpu", "whisper-cli", "whisperBin"},
                                        {"llama_vulkan", "llama-server", "llamaBin"}};
#endif
  json status = bodyJSON(call("GET", "/api/admin/subs/status"));
  ASSERT_EQ(status["assets"].size(), 8u);
  for (const auto& a : status["assets"]) {
    bool listed = std::any_of(unavailable.begin(), unavailable.end(),
                              [&](const Row& r) { return r.id == a["id"]; });
    ASSERT_TRUE(a.contains("available")) << a.dump();
    EXPECT_EQ(a["available"], !listed) << a["id"];
  }
  for (const Row& r : unavailable) {
    Response w = call("POST", "/api/admin/subs/download", json{{"assetId", r.id}}.dump());
    EXPECT_EQ(w.status, 400) << r.id;
    // The refusal has to name both the program to install by hand and the setting that points to
    // it.
    EXPECT_NE(w.body.find(r.program), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(r.setting), std::string::npos) << w.body;
  }
  EXPECT_EQ(bodyJSON(call("GET", "/api/admin/subs/status"))["download"]["running"], false);
  EXPECT_TRUE(srv.log.snapshot().empty()) << "nothing was fetched";
}

TEST_F(EngineStatusTest, ConfigUpdateKeepsKeysOutOfTheReply) {
  // The word after the closing brace is deliberate: text following the JSON object does not make
  // the request invalid.
  Response w = call("POST", "/api/admin/subs/config",
                    R"({"asrEngine":"openai_http","asrApiUrl":"http://127.0.0.1:9/v1",)"
                    R"("asrApiKey":"sk-secret-1","translateKey":"sk-secret-2"} trailing)");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("Cache-Control"), "");
  // The reply tells only whether a key is set, never its value, and the status request at the end
  // is held to the same rule.
  EXPECT_EQ(w.body.find("sk-secret"), std::string::npos);
  json j = bodyJSON(w);
  EXPECT_EQ(j["config"]["hasAsrApiKey"], true);
  EXPECT_EQ(j["config"]["asrEngine"], "openai_http");
  EXPECT_EQ(srv.log.snapshot().back().Msg, "已更新 AI 字幕引擎配置");
  // This special value removes a stored key.
  w = call("POST", "/api/admin/subs/config", R"({"asrApiKey":"__CLEAR__"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(bodyJSON(w)["config"]["hasAsrApiKey"], false);
  EXPECT_EQ(call("GET", "/api/admin/subs/status").body.find("sk-secret"), std::string::npos);
}

// Each row is refused for one reason, and the exact text is compared. Wrong types count as invalid
// JSON, like text that cannot be parsed, while an empty object parses and fails later for its
// missing id or action. The code "jp" is refused without naming an engine, because the settings in
// force use whisper.cpp.
TEST_F(EngineStatusTest, HandlersRejectBadRequests) {
  struct Case {
    std::string method, path, body, peer;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/api/admin/subs/status", "", "192.168.1.20:5000", 403, "localhost only"},
      {"POST", "/api/admin/subs/pregen", R"({"action":"scan"})", "10.0.0.2:1", 403,
       "localhost only"},
      {"GET", "/api/admin/subs/config", "", "127.0.0.1:1", 405, "POST required"},
      {"GET", "/api/admin/subs/download", "", "127.0.0.1:1", 405, "POST required"},
      {"GET", "/api/admin/subs/pregen", "", "127.0.0.1:1", 405, "POST required"},
      {"POST", "/api/admin/subs/config", "", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/config", "[1,2]", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/config", R"({"asrEngine":5})", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/config", R"({"sourceLang":"jp"})", "127.0.0.1:1", 400,
       "whisper.cpp 不支持识别语言 \"jp\"，请填写 ja、zh、en 等语言代码或 auto"},
      {"POST", "/api/admin/subs/config", R"({"asrEngine":"whisper_cpp","sourceLang":"ja-JP"})",
       "127.0.0.1:1", 400,
       "whisper.cpp 不支持识别语言 \"ja-JP\"，请填写 ja、zh、en 等语言代码或 auto"},
      {"POST", "/api/admin/subs/download", "{", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/download", R"({"assetId":7})", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/download", R"("whisper_cpu")", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/download", R"({"assetId":"nope"})", "127.0.0.1:1", 400,
       "未知组件: nope"},
      {"POST", "/api/admin/subs/download", R"({})", "127.0.0.1:1", 400, "未知组件: "},
      {"POST", "/api/admin/subs/pregen", "not json", "127.0.0.1:1", 400, "invalid json"},
      {"POST", "/api/admin/subs/pregen", R"({"action":["scan"]})", "127.0.0.1:1", 400,
       "invalid json"},
      {"POST", "/api/admin/subs/pregen", R"({"action":"scan","rootId":3})", "127.0.0.1:1", 400,
       "invalid json"},
      {"POST", "/api/admin/subs/pregen", R"({"action":"stop"})", "127.0.0.1:1", 400,
       "unknown action"},
      {"POST", "/api/admin/subs/pregen", R"({})", "127.0.0.1:1", 400, "unknown action"},
  };
  for (const Case& c : cases) {
    Response w = call(c.method, c.path, c.body, c.peer);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    // Error replies are plain text closed by a newline, which the table leaves out.
    EXPECT_EQ(w.body, c.text + "\n") << c.path << " " << c.body;
  }  // A cloud recognizer takes languages of its own.
  EXPECT_EQ(
      call("POST", "/api/admin/subs/config", R"({"asrEngine":"openai_http","sourceLang":"jp"})")
          .status,
      200);
}

TEST_F(EngineStatusTest, PregenActionsAnswerWithTheStatus) {
  // Field names match in any case, and the action is trimmed and lowercased. The next request
  // shows that trimming covers the ideographic space U+3000 and the no-break space U+00A0 too.
  Response w = call("POST", "/api/admin/subs/pregen", R"({"ACTION":" Scan "})");
  ASSERT_EQ(w.status, 200) << w.body;
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"\u3000SCAN\u00a0"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_TRUE(bodyJSON(w).contains("pregen"));

  // There is now a video to work on, so the refusal comes from the server being built without
  // ffmpeg. Nothing may stay queued after it.
  video("lib/a.mp4");
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"start"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "未检测到 ffmpeg，无法提取音频\n");
  EXPECT_EQ(srv.pregen.snapshotStatus().QueuedCount, 0);

  // Replaces the real generation, so the start below succeeds without ffmpeg.
  srv.pregen.setRunnerForTesting([](std::stop_token stop, const std::string&, const SubtitleConfig&,
                                    LlamaHolder&, const GenerateProgressFn&) -> Status {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The condition is always false and nothing notifies, so only the stop request ends this wait.
    // The job therefore stays active through the pause and resume below until it is cancelled.
    cv.wait(lock, stop, [] { return false; });
    return Error("cancelled");
  });
  // The root id is trimmed like the action, so " r " selects the root "r".
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"START","rootId":" r "})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(bodyJSON(w)["pregen"]["running"], true);
  EXPECT_EQ(bodyJSON(w)["pregen"]["rootFilter"], "r");
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"pause"})");
  EXPECT_EQ(bodyJSON(w)["pregen"]["pauseReason"], "user");
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"resume"})");
  EXPECT_EQ(bodyJSON(w)["pregen"]["paused"], false);
  w = call("POST", "/api/admin/subs/pregen", R"({"action":"cancel"})");
  // The reply to the cancel request itself already shows the job as stopped, so a client need not
  // ask again.
  EXPECT_EQ(bodyJSON(w)["pregen"]["running"], false);
  EXPECT_EQ(bodyJSON(w)["pregen"]["message"], "已停止预生成");
}

TEST(EngineStatusServerTest, RealServerServesTheEngineEndpoints) {
  testing::ServerProcess server;
  testing::HttpReply r = testing::httpGet(server.port(), "/api/admin/subs/status");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  json j = json::parse(r.body);
  EXPECT_EQ(j["assets"].size(), 8u);
  EXPECT_EQ(j["download"]["running"], false);
  // This row is refused on every platform, so the test never starts a real download.
  r = testing::httpPost(server.port(), "/api/admin/subs/download", R"({"assetId":"llama_vulkan"})");
  EXPECT_EQ(r.status, 400);
  // Pausing with no job running is accepted and changes nothing: the reply is 200 and still
  // reports no running job.
  r = testing::httpPost(server.port(), "/api/admin/subs/pregen", R"({"action":"pause"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["pregen"]["running"], false);
}

}  // namespace
}  // namespace kelloma
