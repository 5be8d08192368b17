// The foreground job: its handlers, refusals, replacement and cancellation, in process with real
// ffmpeg and the stand-in engines.
#include "subtitles/foreground_job.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/subtitle_job_handlers.h"
#include "config/config_store.h"
#include "http/request.h"
#include "platform/fs_path.h"
#include "platform/process_runner.h"
#include "subtitles/sub_cache.h"
#include "subtitles/sub_tracks.h"
#include "subtitles/subtitle_engines.h"
#include "support/fake_engines.h"
#include "support/log_messages.h"
#include "support/media_fixtures.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::processesMentioning;
using testing::processGone;
using testing::ScopedEnv;
using testing::TempDir;
using testing::waitUntilGone;

class GenerateJobTest : public ::testing::Test {
 protected:
  // The recording variable is set while the members are being built, so the recognizer's runs are
  // recorded from the first job on.
  GenerateJobTest() : whisperRecord_("FAKE_WHISPER_RECORD", tmp.sub("whisper.jsonl")) {
    // A directory inside the library, for the case where a request names a folder in place of a
    // video.
    tmp.mkdir("lib/folder");
    cfg.WhisperBin = testing::fakeProgram("whisper-cli");
    cfg.WhisperModel = "ggml-test.bin";
    cfg.SourceLang = "ja";
    cfg.TranslateEnabled = false;
    configure();
    srv.engines.makeFolders();
    srv.job.setObserver(&ends);
    tmp.write("data/models/ggml-test.bin", "model");
  }

  // Hands cfg to the server's store together with the single library root "lib". Editing cfg alone
  // does not reach the server, so each change in a test is followed by another call.
  void configure() {
    srv.config.apply(false, "PC", {FolderConfig{"lib", "lib", tmp.sub("lib")}}, cfg, {});
  }
  // One tone, from second 2 to second 4, so a finished job reports exactly one subtitle. The
  // default 8 seconds fit in a single chunk.
  std::string video(const std::string& name, int seconds = 8) {
    std::string path = tmp.sub("lib/" + name);
    testing::makeToneVideo(path, seconds, {{2, 4}});
    return path;
  }
  // Runs a handler without a socket or the route table. The request has no path, so a test about
  // refused methods has to go through routedGenerate() instead.
  Response call(void (*h)(Server&, const Request&, Response&), const std::string& method,
                const std::string& body = "") {
    Request req;
    req.method = method;
    req.body = body;
    req.peer = "192.168.1.50:40000";
    Response w;
    h(srv, req, w);
    return w;
  }
  Response generate(const json& body) { return call(handleSubsGenerate, "POST", body.dump()); }
  // A request to "/api/subs/generate" through the route table, which refuses other methods.
  Response routedGenerate(const std::string& method, const std::string& body) {
    return call(
        [](Server& s, const Request& req, Response& w) {
          // The incoming request is const, so a copy takes the path that the route table needs to
          // find the handler.
          Request routed = req;
          routed.path = "/api/subs/generate";
          routes(s).dispatch(routed, w);
        },
        method, body);
  }
  // Returns once the state says the job is not running. A cancel sets that at once, before the
  // task behind it has finished, so after a cancel this does not show that the task is over. On a
  // timeout it records a failure and still returns the last state.
  SubJobState waitForEnd(std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      SubJobState job = srv.job.snapshot();
      if (!job.Running) return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job did not end";
    return srv.job.snapshot();
  }
  // Waits up to 400 × 50 ms = 20 seconds. The failure recorded on a timeout does not stop the
  // test, so a caller has to check for an empty list before it uses the first element.
  std::vector<int> waitForProcesses(const std::string& needle) {
    for (int i = 0; i < 400; ++i) {
      auto pids = processesMentioning(needle);
      if (!pids.empty()) return pids;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no process mentioning " << needle;
    return {};
  }
  std::vector<std::string> logs() { return testing::logMessages(srv.log); }
  // Counts the job tasks that have ended.
  struct EndCounter : ForegroundJobObserver {
    void foregroundJobStarted() override {}
    void foregroundJobEnded() override { ++ended; }
    void foregroundJobCancelled() override {}
    // Atomic because the job's task raises it while the test thread polls it.
    std::atomic<int> ended{0};
  };
  // Waits up to ten seconds for done(); false when it never held.
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One more look after the last sleep, so a condition that came true during that sleep still
    // counts.
    return done();
  }

  // The order of these members matters. The recording variable and the server take paths from tmp,
  // so it comes first. Destruction runs backwards, so the server goes before the observer it
  // points to, the environment variable and the folder.
  TempDir tmp;
  ScopedEnv whisperRecord_;
  EndCounter ends;  // the job's observer, in place of pre-generation
  Server srv{tmp.sub("data"), MediaTools{findExecutable("ffmpeg"), findExecutable("ffprobe")}};
  SubtitleConfig cfg;
};

// Covers method, JSON shape, field types, root, path and file existence. Some cases also fix the
// order of the checks: the PUT has a well-formed body and still gets 405, and a wrongly typed
// partIndex is reported although a.mkv does not exist.
TEST_F(GenerateJobTest, HandlersRefuseBadRequests) {
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "", 405, "POST required\n"},
           {"PUT", R"({"root":"lib","path":"a.mkv"})", 405, "POST required\n"},
           {"POST", "", 400, "invalid json\n"},
           {"POST", "{not json", 400, "invalid json\n"},
           {"POST", "[1,2]", 400, "invalid json\n"},
           {"POST", "\"text\"", 400, "invalid json\n"},
           {"POST", R"({"root":5})", 400, "invalid json\n"},
           {"POST", R"({"root":"lib","path":"a.mkv","partIndex":"1"})", 400, "invalid json\n"},
           {"POST", R"({"root":"lib","path":"a.mkv","startAtMs":1.5})", 400, "invalid json\n"},
           {"POST", R"({"root":"lib","path":"a.mkv","translate":"no"})", 400, "invalid json\n"},
           {"POST", R"({"root":"lib","path":"a.mkv","lang":["en"]})", 400, "invalid json\n"},
           {"POST", R"({"root":"nope","path":"a.mkv"})", 400, "unknown root\n"},
           {"POST", R"({"root":"lib","path":"../x.mkv"})", 400, "invalid path\n"},
           {"POST", R"({"root":"lib","path":"folder"})", 400, "视频文件不存在\n"},
           {"POST", R"({"root":"lib","path":"missing.mkv"})", 400, "视频文件不存在\n"},
       }) {
    Response w = routedGenerate(c.method, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body, c.text) << c.method << " " << c.body;
  }
  EXPECT_EQ(srv.job.snapshot(), SubJobState{}) << "a refused start changes nothing";
}

// Begins with several settings wrong at once and repairs them one at a time, so each message shows
// which check comes first among those that would still fail. Moving a check in the start code
// changes which message appears here.
TEST_F(GenerateJobTest, StartRefusalsInTheirOrder) {
  // One byte is enough: these refusals need the file to exist, not to be playable.
  tmp.write("lib/a.mkv", "x");
  json body{{"root", "lib"}, {"path", "a.mkv"}};
  auto refusal = [&] { return generate(body).body; };

  cfg.WhisperBin = tmp.sub("nowhere/whisper-cli");
  cfg.WhisperModel = "missing.bin";
  configure();
  {
    // A second set of engines, equal to the server's but without ffmpeg, with a job of its own.
    // The server's engines keep theirs for the later steps. The job is declared after the engines
    // it is built on, so it is destroyed before them.
    SubtitleDeps deps = subtitleDepsFor(srv);
    deps.ffmpegPath.clear();
    SubtitleEngines withoutFfmpeg(std::move(deps));
    ForegroundJob job(withoutFfmpeg);
    auto start = [&] {
      auto r = job.start("lib", "a.mkv", tmp.sub("lib/a.mkv"), 0, 0, "", std::nullopt);
      // An accepted start gives an empty string, which then fails the comparison with the expected
      // message.
      return r.ok() ? std::string() : r.error().message();
    };
    EXPECT_EQ(start(), "未检测到 ffmpeg，无法提取音频");
    // The same message for the cloud recognizer shows that ffmpeg is checked before the choice of
    // engine matters. The setting also stays in cfg for the next refusal.
    cfg.ASREngine = "openai_http";
    configure();
    EXPECT_EQ(start(), "未检测到 ffmpeg，无法提取音频");
    EXPECT_EQ(job.snapshot(), SubJobState{});
  }

  EXPECT_EQ(refusal(), "未配置云端 ASR 接口地址\n");

  cfg.ASREngine = "whisper_cpp";
  configure();
  // The configured path does not exist, but a whisper-cli installed on the machine could be found
  // in its place, so the message is expected only where there is none.
  if (findExecutable("whisper-cli").empty()) {
    EXPECT_EQ(refusal(), "未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载\n");
  }
  cfg.WhisperBin = testing::fakeProgram("whisper-cli");
  cfg.WhisperModel = "";  // the default model, not downloaded
  configure();
  EXPECT_EQ(refusal(), "未下载语音识别模型 (ggml-large-v3-q5_0.bin)，请先在 PC 管理页下载\n");

  // A language the recognizer does not know, from the settings or from the request; the cloud
  // recognizer takes its own languages.
  cfg.WhisperModel = "ggml-test.bin";
  cfg.SourceLang = "jp";
  configure();
  const std::string unknownJp =
      "whisper.cpp 不支持识别语言 \"jp\"，请填写 ja、zh、en 等语言代码或 auto\n";
  EXPECT_EQ(refusal(), unknownJp);
  // With the setting valid again, the next refusal can come only from the language in the request.
  cfg.SourceLang = "ja";
  configure();
  body["lang"] = "jp";
  EXPECT_EQ(refusal(), unknownJp);
  cfg.ASREngine = "openai_http";
  cfg.ASRApiURL = "http://127.0.0.1:9/v1";
  configure();
  // The body still says "jp", which is now accepted. How this job ends is not checked; waiting
  // keeps it from running on into the teardown.
  EXPECT_EQ(generate(body).status, 200);
  waitForEnd();
}

// The request overrides two settings, the language (en over ja) and translation (off over on). The
// test follows both into the recognizer's arguments, the cache files and the log, and checks that
// the stored settings stay as they were.
TEST_F(GenerateJobTest, JobRunsToDoneWithThisJobsLanguage) {
  cfg.TranslateEnabled = true;  // switched off by the request
  cfg.TranslateMode = "openai_http";
  cfg.TranslateURL = "http://127.0.0.1:9/v1";
  configure();
  std::string path = video("clip.mkv");

  Response w = generate({{"root", "lib"},
                         {"path", "clip.mkv"},
                         {"partIndex", 2},
                         {"startAtMs", 1000},
                         {"lang", "en"},
                         {"translate", false}});
  ASSERT_EQ(w.status, 200) << w.body;
  // These values describe the job as it was set at the start, so they do not depend on how far the
  // task has got by now.
  json started = json::parse(w.body)["job"];
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["root"], "lib");
  EXPECT_EQ(started["path"], "clip.mkv");
  EXPECT_EQ(started["partIndex"], 2);
  EXPECT_EQ(started["partName"], "clip.mkv");
  EXPECT_EQ(started["phase"], "preparing");
  EXPECT_EQ(started["message"], "正在准备音频...");
  EXPECT_EQ(started["progress"], 2);
  // An error that is not set is left out of the JSON altogether.
  EXPECT_FALSE(started.contains("error"));
  EXPECT_GT(started["startedAt"].get<int64_t>(), 0);

  SubJobState job = waitForEnd();
  EXPECT_EQ(job.Phase, "done");
  EXPECT_EQ(job.Message, "完成，共 1 条字幕");
  EXPECT_EQ(job.Progress, 100);
  EXPECT_EQ(job.ChunkDone, 1);
  EXPECT_EQ(job.ChunkTotal, 1);
  EXPECT_TRUE(job.Error.empty());

  auto runs = testing::readJSONLines(tmp.sub("whisper.jsonl"));
  ASSERT_EQ(runs.size(), 1u);
  // The test expects the language option to be the last pair on the command line; an argument
  // added after it would break the next two checks.
  auto argv = runs[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv[argv.size() - 2], "-l");
  EXPECT_EQ(argv.back(), "en");
  EXPECT_EQ(srv.config.subtitleConfig().SourceLang, "ja") << "the request's language is not stored";
  EXPECT_TRUE(srv.config.subtitleConfig().TranslateEnabled);

  std::string dir = cacheDirForFile(srv.engines.subsDir, path)->Dir;
  EXPECT_TRUE(std::filesystem::exists(dir + "/cues.orig.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/cues.tr.zh-CN.json"));
  EXPECT_EQ(readSubCacheMeta(dir)->SourceLang, "en");
  // The start entry names the language this job uses, "en" from the request, not the stored "ja".
  EXPECT_THAT(logs(), ::testing::ElementsAre("开始 AI 字幕生成：clip.mkv (en)",
                                             "AI 字幕生成完成：clip.mkv（1 句）"));

  // The poll endpoint: the same state, not to be cached.
  Response poll = call(handleSubsJob, "GET");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.header("Cache-Control"), "no-store");
  EXPECT_EQ(json::parse(poll.body)["job"]["phase"], "done");
}

TEST_F(GenerateJobTest, RecognizerFailureEndsInError) {
  ScopedEnv fail("FAKE_WHISPER_MODE", "fail");
  // Twenty bytes of output are short enough to appear whole in the message: 17 digits followed by
  // END.
  ScopedEnv bytes("FAKE_WHISPER_OUTPUT_BYTES", "20");
  video("clip.mkv");
  ASSERT_EQ(generate({{"root", "lib"}, {"path", "clip.mkv"}}).status, 200);
  SubJobState job = waitForEnd();
  EXPECT_EQ(job.Phase, "error");
  EXPECT_EQ(job.Message, "生成失败");
  EXPECT_EQ(job.Error, "whisper.cpp 失败: exit status 3 (01234567890123456END)");
  // 45 is the percentage reported when recognition of a single chunk begins, the step that fails
  // here.
  EXPECT_EQ(job.Progress, 45) << "the progress stays where it stood";
  EXPECT_EQ(logs().back(), "AI 字幕失败：" + job.Error);
}

TEST_F(GenerateJobTest, CancelBeforeAnyJobAndAfterADoneJob) {
  Response w = call(handleSubsJob, "DELETE");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  // Parsing both sides makes the order of the keys irrelevant. Fields with nothing in them, such
  // as root and partName, are left out, while the numbers stay as zeros.
  EXPECT_EQ(json::parse(call(handleSubsJob, "GET").body),
            json::parse(R"({"job":{"running":false,"partIndex":0,"phase":"cancelled",
                "message":"已取消","progress":0,"chunkDone":0,"chunkTotal":0}})"));

  video("clip.mkv");
  ASSERT_EQ(generate({{"root", "lib"}, {"path", "clip.mkv"}}).status, 200);
  ASSERT_EQ(waitForEnd().Phase, "done");
  // Cancelling a finished job rewrites its phase and message but keeps the progress of 100 and the
  // part name.
  srv.job.cancel();
  SubJobState job = srv.job.snapshot();
  EXPECT_EQ(job.Phase, "cancelled");
  EXPECT_EQ(job.Message, "已取消");
  EXPECT_EQ(job.Progress, 100);
  EXPECT_EQ(job.PartName, "clip.mkv");
}

TEST_F(GenerateJobTest, ReplacedJobNeverTouchesTheNewOneAndCancelKillsTheRecognizer) {
  // A stalled recognizer does not finish by itself, so both jobs are sure to be in the middle of
  // recognition when they are replaced or cancelled.
  ScopedEnv stall("FAKE_WHISPER_MODE", "stall");
  video("one.mkv");
  video("two.mkv");
  // Both recognizers have this path on their command line, so it finds either of them; the process
  // number then tells them apart.
  std::string model = tmp.sub("data/models/ggml-test.bin");

  ASSERT_EQ(generate({{"root", "lib"}, {"path", "one.mkv"}}).status, 200);
  auto first = waitForProcesses(model);
  ASSERT_FALSE(first.empty());

  Response w = generate({{"root", "lib"}, {"path", "two.mkv"}, {"partIndex", 1}});
  ASSERT_EQ(w.status, 200);
  json started = json::parse(w.body)["job"];
  EXPECT_EQ(started["phase"], "preparing");
  EXPECT_EQ(started["progress"], 2);
  EXPECT_EQ(started["partName"], "two.mkv");

  // The first job's recognizer dies; the second one's starts and stalls.
  EXPECT_TRUE(waitUntilGone(first[0]));
  std::vector<int> second;
  for (int i = 0; i < 400; ++i) {
    // Rebuilt on each pass, so a process that has gone since the last look is not kept.
    second.clear();
    for (int pid : processesMentioning(model)) {
      if (pid != first[0]) second.push_back(pid);
    }
    // Both conditions are needed: the process list shows that the new recognizer runs, the phase
    // that the new job's state has followed.
    if (!second.empty() && srv.job.snapshot().Phase == "transcribing") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(second.empty());
  SubJobState job = srv.job.snapshot();
  EXPECT_TRUE(job.Running) << "the replaced task's end did not end the new job";
  EXPECT_EQ(job.PartName, "two.mkv");
  EXPECT_EQ(job.Phase, "transcribing");

  EXPECT_EQ(call(handleSubsJob, "DELETE").status, 200);
  job = srv.job.snapshot();
  EXPECT_FALSE(job.Running);
  EXPECT_EQ(job.Phase, "cancelled");
  job = waitForEnd();
  // The cancel itself writes "已取消" and the task writes "任务已取消" when it ends. waitForEnd() returned
  // on the first of these, so this loop waits for the second, up to ten seconds.
  for (int i = 0; i < 200 && srv.job.snapshot().Message != "任务已取消"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  job = srv.job.snapshot();
  EXPECT_EQ(job.Message, "任务已取消");
  EXPECT_EQ(job.Phase, "cancelled");
  EXPECT_TRUE(testing::waitUntilNoneMention(model)) << "a recognizer outlived its job";
  // Two starts, and nothing logged for the two cancelled tasks.
  EXPECT_THAT(logs(), ::testing::ElementsAre("开始 AI 字幕生成：one.mkv (ja)",
                                             "开始 AI 字幕生成：two.mkv (ja)"));
}

// A replaced job whose duration probe (which cancelling does not stop) ends after its successor
// has started recognising reaches the cache directory last; the live job must keep it.
TEST_F(GenerateJobTest, ReplacedJobWithASlowProbeNeverTakesTheCacheFromTheLiveJob) {
  // The test and the programs signal each other through entries in this folder. "first" is made
  // with mkdir, which succeeds for one process only and so picks the first probe. "held" says that
  // the probe is waiting, "release" lets it go on, and "recognise" lets the recognizer finish.
  std::string gate = tmp.mkdir("gate");
  // The first probe holds until released; later ones answer at once.
  std::string script =
      tmp.write("bin/ffprobe",
                fmt::format(R"(#!/bin/sh
if mkdir '{0}/first' 2>/dev/null; then
  touch '{0}/held'
  while [ ! -e '{0}/release' ]; do sleep 0.02; done
fi
exec '{1}' "$@"
)",
                            testing::pathForScripts(gate), testing::realToolForScripts("ffprobe")));
  // Grants the execute permission the script needs to be run as a program.
  std::filesystem::permissions(fsPath(script), std::filesystem::perms::owner_all);
  srv.tools.ffprobe = testing::standInProgram("ffprobe", script);
  ScopedEnv holdRecognizer("FAKE_WHISPER_WAIT_FOR", gate + "/recognise");
  std::string path = video("clip.mkv");
  std::string dir = cacheDirForFile(srv.engines.subsDir, path)->Dir;
  json body{{"root", "lib"}, {"path", "clip.mkv"}};

  ASSERT_EQ(generate(body).status, 200);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(gate + "/held"); }));
  // The same body means the same video and so the same cache directory, which is what the two jobs
  // compete for.
  ASSERT_EQ(generate(body).status, 200);  // replaces the first job while it probes
  // The first job is still held in its probe, so a recorded recognizer run can only belong to the
  // second.
  ASSERT_TRUE(waitFor([&] { return !testing::readJSONLines(tmp.sub("whisper.jsonl")).empty(); }))
      << "the second job never reached its recognizer";
  // The first job now reaches the cache directory, notices its cancellation and returns.
  tmp.write("gate/release", "");
  // The one task that can have ended is the first, as the second still waits for "recognise".
  // Creating that file earlier would lose the order this test is about.
  ASSERT_TRUE(waitFor([&] { return ends.ended == 1; }));
  tmp.write("gate/recognise", "");

  SubJobState job = waitForEnd();
  EXPECT_EQ(job.Phase, "done");
  EXPECT_EQ(job.Message, "完成，共 1 条字幕");
  auto tracks = listTracksForPart(srv.engines.subsDir, path, 0);
  ASSERT_EQ(tracks.size(), 1u) << "the live job's flushes were dropped";
  EXPECT_EQ(tracks[0].ID, "ai:orig");
  EXPECT_EQ(tracks[0].CueCount, 1);
  EXPECT_TRUE(tracks[0].Complete);
  EXPECT_TRUE(readSubCacheMeta(dir)->Complete);
}

TEST_F(GenerateJobTest, CancelDuringTranslationClosesTheLocalServer) {
  ScopedEnv llamaRecord("FAKE_LLAMA_RECORD", tmp.sub("llama.jsonl"));
  // The chat request hangs, so the job is still translating when the cancel arrives.
  ScopedEnv chatStall("FAKE_LLAMA_CHAT_MODE", "stall");
  tmp.write("data/models/llm.gguf", "gguf");
  cfg.TranslateEnabled = true;
  cfg.TranslateMode = "local_llama";
  cfg.LlamaBin = testing::fakeProgram("llama-server");
  cfg.LlamaModel = "llm.gguf";
  configure();
  video("clip.mkv");
  ASSERT_EQ(generate({{"root", "lib"}, {"path", "clip.mkv"}}).status, 200);

  int pid = -1;
  bool chatting = false;
  // Up to 30 seconds, reading the whole record again on each pass. An entry with "event" comes
  // from the server's start and carries its process number; an entry with a path is a request.
  for (int i = 0; i < 600 && !chatting; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& r : testing::readJSONLines(tmp.sub("llama.jsonl"))) {
      if (r.contains("event")) pid = r["pid"];
      if (r.value("path", "") == "/v1/chat/completions") chatting = true;
    }
  }
  ASSERT_TRUE(chatting);
  EXPECT_EQ(srv.job.snapshot().Phase, "translating");
  // Shows that the server was alive before the cancel, so its later end can be put down to the
  // cancel.
  EXPECT_FALSE(processGone(pid));

  srv.job.cancel();
  for (int i = 0; i < 200 && srv.job.snapshot().Message != "任务已取消"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The stalled request was aborted, and the cut-short chunk does not count as complete.
  EXPECT_EQ(srv.job.snapshot().Message, "任务已取消");
  EXPECT_TRUE(waitUntilGone(pid));
  std::string dir = cacheDirForFile(srv.engines.subsDir, tmp.sub("lib/clip.mkv"))->Dir;
  // A cache entry exists because the recognised cues were written before translation began, but it
  // must stay incomplete.
  EXPECT_FALSE(readSubCacheMeta(dir)->Complete);
  EXPECT_EQ(logs().size(), 1u) << "a cancelled job logs nothing";
}

}  // namespace
}  // namespace kelloma
