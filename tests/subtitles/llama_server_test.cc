#include "subtitles/llama_server.h"

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "subtitles/translate.h"
#include "support/fake_engines.h"
#include "support/temp_dir.h"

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

  Result<std::unique_ptr<ephemeralLlama>> start(std::chrono::milliseconds deadline,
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
  EXPECT_THAT(recs[0]["argv"].get<std::vector<std::string>>(),
              ::testing::ElementsAreArray(llamaArgs(model, port)));
  EXPECT_EQ(recs[0]["cwd"], KELLOMA_FAKES_DIR);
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
  (*llama)->Close();
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(httpDo(health).ok());
  (*llama)->Close();  // a second Close does nothing

  ephemeralLlama absent;
  absent.Close();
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

TEST_F(LlamaServerTest, NeverHealthyTimesOutAndIsKilled) {
  ScopedEnv mode("FAKE_LLAMA_MODE", "never_healthy");
  auto llama = start(3s);  // long enough for the stand-in to have started under load
  ASSERT_FALSE(llama.ok());
  EXPECT_EQ(llama.error().message(), "llama-server 启动超时");
  int pid = recordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(LlamaServerTest, ProgramThatExitsAtOnceTimesOut) {
  model = tmp.sub("models/missing.gguf");  // the stand-in cannot load it and exits
  auto started = std::chrono::steady_clock::now();
  auto llama = start(700ms);
  ASSERT_FALSE(llama.ok());
  EXPECT_EQ(llama.error().message(), "llama-server 启动超时");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
}

TEST_F(LlamaServerTest, CancelledStartKillsTheServer) {
  ScopedEnv mode("FAKE_LLAMA_MODE", "never_healthy");
  std::stop_source stop;
  std::thread canceller([&] {
    // Cancel while the server is up but not yet healthy.
    for (int i = 0; i < 500 && recordedPid() < 0; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto llama = start(60s, stop.get_token());
  canceller.join();
  ASSERT_FALSE(llama.ok());
  EXPECT_EQ(llama.error().message(), "context canceled");
  int pid = recordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(LlamaServerTest, ProgramThatCannotStartFailsAtOnce) {
  auto llama = startEphemeralLlama({}, tmp.sub("no-such-llama-server"), model);
  ASSERT_FALSE(llama.ok());
  EXPECT_THAT(llama.error().message(), ::testing::StartsWith("exec: "));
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
