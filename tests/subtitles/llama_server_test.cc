#include "subtitles/llama_server.h"

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "subtitles/translate.h"
#include "support/fake_engines.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace kelloma {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

using testing::processGone;

class LlamaServerTest : public ::testing::Test {
 protected:
  LlamaServerTest() : record_("FAKE_LLAMA_RECORD", tmp.sub("llama.jsonl")) {
    model = tmp.write("models/Qwen3-8B-Q4_K_M.gguf", "gguf");
  }

  Result<std::unique_ptr<EphemeralLlama>> start(std::chrono::milliseconds deadline,
                                                std::stop_token stop = {}) {
    LlamaStartTimings t;
    t.deadline = deadline;
    t.pollEvery = 100ms;
    return startEphemeralLlama(stop, testing::fakeProgram("llama-server"), model, t);
  }
  std::vector<json> records() { return testing::readJSONLines(tmp.sub("llama.jsonl")); }
  // The pid the stand-in recorded at its start.
  int recordedPid() {
    for (const auto& r : records()) {
      if (r.contains("event")) return r["pid"];
    }
    return -1;
  }

  TempDir tmp;
  ScopedEnv record_;
  std::string model;
};

TEST_F(LlamaServerTest, StartsWaitsForHealthAndCloses) {
  ScopedEnv delay("FAKE_LLAMA_HEALTH_DELAY_MS", "500");
  auto llama = start(20s);
  ASSERT_TRUE(llama.ok()) << llama.error().message();
  std::smatch m;
  std::string base = (*llama)->BaseURL;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/v1)"))) << base;
  int port = std::stoi(m[1]);

  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_THAT(testing::pathsSeenHere(recs[0]["argv"].get<std::vector<std::string>>()),
              ::testing::ElementsAreArray(llamaArgs(model, port)));
  EXPECT_EQ(testing::pathSeenHere(recs[0]["cwd"].get<std::string>()),
            dirName(testing::fakeProgram("llama-server")));
  // The server was polled while it was still loading.
  int polls = 0;
  for (const auto& r : recs) polls += r.value("path", "") == "/health";
  EXPECT_GE(polls, 2);

  HttpClientRequest health;
  health.url = fmt::format("http://127.0.0.1:{}/health", port);
  health.timeout = 2s;
  auto up = httpDo(health);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->status, 200);

  int pid = (*llama)->cmd->pid();
  EXPECT_EQ(pid, recordedPid());
  (*llama)->close();
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(httpDo(health).ok());
  (*llama)->close();  // a second close does nothing

  EphemeralLlama absent;
  absent.close();
}

TEST_F(LlamaServerTest, OutlivesTheContextThatStartedIt) {
  std::stop_source stop;
  auto llama = start(20s, stop.get_token());
  ASSERT_TRUE(llama.ok()) << llama.error().message();
  stop.request_stop();
  EXPECT_TRUE((*llama)->cmd->running());
  int pid = (*llama)->cmd->pid();
  llama->reset();  // dropping the record closes it
  EXPECT_TRUE(processGone(pid));
}

// Every way a start can fail ends in the error the caller shows, and leaves no server behind.
// Under load the stand-in may not even have started when a short deadline passes, so what is
// waited on is the absence of any process serving the test's model, not a pid it recorded.
TEST_F(LlamaServerTest, FailedStartsReportWhyAndLeaveNoServer) {
  struct Case {
    const char* name;
    const char* mode;  // FAKE_LLAMA_MODE
    bool missingModel;
    bool missingProgram;
    std::chrono::milliseconds deadline;
    bool cancelOnceUp;  // cancel once the stand-in runs but is not healthy yet
    std::string message;
    bool wholeMessage;  // else message is how it begins
  } cases[] = {
      {"never healthy", "never_healthy", false, false, 3s, false, "llama-server 启动超时", true},
      // The stand-in cannot load a missing model and exits; the start reports the timeout once
      // its deadline has passed.
      {"exits at once", "ok", true, false, 700ms, false, "llama-server 启动超时", true},
      {"cancelled", "never_healthy", false, false, 60s, true, "context canceled", true},
      {"no such program", "ok", false, true, 20s, false, "exec: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.sub("llama.jsonl"));  // the record of the case before
    ScopedEnv mode("FAKE_LLAMA_MODE", c.mode);
    std::string modelPath = c.missingModel ? tmp.sub("models/missing.gguf") : model;
    std::string program =
        c.missingProgram ? tmp.sub("no-such-llama-server") : testing::fakeProgram("llama-server");
    std::stop_source stop;
    std::thread canceller;
    if (c.cancelOnceUp) {
      canceller = std::thread([&] {
        while (recordedPid() < 0 && !stop.stop_requested()) std::this_thread::sleep_for(20ms);
        stop.request_stop();
      });
    }
    LlamaStartTimings t;
    t.deadline = c.deadline;
    t.pollEvery = 100ms;
    auto started = std::chrono::steady_clock::now();
    auto llama = startEphemeralLlama(stop.get_token(), program, modelPath, t);
    auto took = std::chrono::steady_clock::now() - started;
    if (canceller.joinable()) {
      stop.request_stop();  // ends the canceller's wait should the start have ended first
      canceller.join();
    }
    ASSERT_FALSE(llama.ok());
    if (c.wholeMessage) {
      EXPECT_EQ(llama.error().message(), c.message);
    } else {
      EXPECT_THAT(llama.error().message(), ::testing::StartsWith(c.message));
    }
    if (c.message == "llama-server 启动超时") {
      EXPECT_GE(took, c.deadline);
    }
    if (c.cancelOnceUp) {
      EXPECT_GT(recordedPid(), 0) << "cancelled before the stand-in ran";
    }
    EXPECT_TRUE(testing::waitUntilNoneMention(modelPath));
  }
}

// The local server is called like the remote service, with model "local" and no key.
TEST_F(LlamaServerTest, TranslatesThroughTheLocalServer) {
  auto llama = start(20s);
  ASSERT_TRUE(llama.ok()) << llama.error().message();
  std::vector<SubCue> cues = {{0, 1000, "おはよう", ""}, {1000, 2000, "こんにちは", ""}};
  auto out = translateCuesOpenAI({}, (*llama)->BaseURL, "", kLocalModelName, "ja", "zh-CN", cues);
  EXPECT_EQ(out, (std::vector<std::string>{"zh-CN: おはよう", "zh-CN: こんにちは"}));
  bool sawChat = false;
  for (const auto& r : records()) {
    if (r.value("path", "") != "/v1/chat/completions") continue;
    sawChat = true;
    EXPECT_EQ(json::parse(r["body"].get<std::string>())["model"], "local");
    for (const auto& h : r["headers"]) EXPECT_NE(h[0], "Authorization");
  }
  EXPECT_TRUE(sawChat);
}

}  // namespace
}  // namespace kelloma
