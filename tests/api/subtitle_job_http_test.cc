// The job endpoints on the real server: routes, activity, a whole job with the stand-in
// recognizer and translation server, and the cache it leaves.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "subtitles/sub_cache.h"
#include "support/fake_engines.h"
#include "support/http_client.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/subtitle_job.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::httpPost;
using testing::httpRequest;

TEST(GenerateHttpTest, JobThroughTheEndpoints) {
  testing::TempDir tmp;
  testing::FakeOpenAIServer chat;
  std::string lib = tmp.mkdir("lib");
  std::string video = lib + "/clip.mkv";
  // Two stretches of tone, at 2 to 4 s and 6 to 7 s, in a 10 s clip: the checks below expect one
  // cue for each stretch and 10000 ms of coverage.
  testing::makeToneVideo(video, 10, {{2, 4}, {6, 7}});
  std::string home = tmp.mkdir("home");
  std::string data = home + "/.local/share/kelloma";
  // The model is looked up by the bare name in "whisperModel" under the data directory's models
  // folder. The recognizer here is a fake program, so the content need not be a real model.
  tmp.write("home/.local/share/kelloma/models/ggml-test.bin", "model");
  json cfg{{"hostName", "Den"},
           {"roots", {{{"id", "lib"}, {"label", "lib"}, {"dir", lib}}}},
           {"subtitles",
            {{"asrEngine", "whisper_cpp"},
             {"whisperBin", testing::fakeProgram("whisper-cli")},
             {"whisperModel", "ggml-test.bin"},
             {"sourceLang", "ja"},
             {"translateEnabled", true},
             {"translateMode", "openai_http"},
             {"translateUrl", chat.baseURL()},
             {"translateModel", "m"},
             {"targetLang", "zh-CN"}}}};
  // Has to be on disk before the server process starts below with this home, since the root and
  // the engines come from it.
  tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
  testing::ServerProcess::Options opts;
  opts.home = home;
  testing::ServerProcess server(opts);
  int port = server.port();

  auto wrong = httpGet(port, "/api/subs/generate");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "POST required\n");
  auto bad = httpPost(port, "/api/subs/generate", "{\"root\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid json\n");
  auto missing = httpPost(port, "/api/subs/generate", R"({"root":"lib","path":"gone.mkv"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "视频文件不存在\n");

  auto start = httpPost(port, "/api/subs/generate", R"({"root":"lib","path":"clip.mkv"})");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(start.body)["job"]["phase"], "preparing");

  EXPECT_EQ(httpGet(port, "/api/subs/job").header("Cache-Control"), "no-store");
  // All checks on the cache depend on this wait: the reply to the start request only says
  // "preparing", with the work still to come.
  json job = testing::waitForJob(port);
  EXPECT_EQ(job["phase"], "done") << job.dump();
  EXPECT_EQ(job["message"], "完成，共 2 条字幕");

  // The cache directory is named by the video's fingerprint, computed here afresh from the file,
  // not by its path.
  std::string dir = data + "/subs/" + *computeFileFingerprint(video);
  auto meta = readSubCacheMeta(dir);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->Complete);
  // Coverage runs to the end of the video, past the last tone at 7 s.
  EXPECT_EQ(meta->CoveredMs, 10000);
  json tr = json::parse(*readFile(dir + "/cues.tr.zh-CN.json"));
  ASSERT_EQ(tr.size(), 2u);
  // The text shows both stages in order: "[ja] segment 2" is the recognizer's line, and the
  // translation put "zh-CN: " before it.
  EXPECT_EQ(tr[1]["t"], "zh-CN: [ja] segment 2");

  // The headset reads the bilingual track the job made.
  auto cues = httpGet(port, "/api/subs/cues?root=lib&path=clip.mkv&track=ai:bi:zh-CN");
  ASSERT_EQ(cues.status, 200) << cues.body;
  json bi = json::parse(cues.body);
  EXPECT_EQ(bi["complete"], true);
  EXPECT_EQ(bi["rev"], meta->Rev);
  ASSERT_EQ(bi["cues"].size(), 2u);
  EXPECT_EQ(bi["cues"][0]["t"], "zh-CN: [ja] segment 1");
  EXPECT_EQ(bi["cues"][0]["sub"], "[ja] segment 1");

  // The job has already finished, yet the cancel is accepted and replaces the "done" message in
  // the state that the endpoint reports.
  auto del = httpRequest(port, "DELETE", "/api/subs/job");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  EXPECT_EQ(json::parse(httpGet(port, "/api/subs/job").body)["job"]["message"], "已取消");
}

}  // namespace
}  // namespace kelloma
