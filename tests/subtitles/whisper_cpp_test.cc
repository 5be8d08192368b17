#include "subtitles/whisper_cpp.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subtitles/subtitle_manager.h"
#include "support/fake_engines.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace kelloma {
namespace {

using ::testing::ElementsAreArray;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// The stand-in recognizer run on a WAV with tones at 1.0–2.0 s and 3.5–4.5 s.
class WhisperCPPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wavDir_ = new TempDir();
    testing::makeToneWav(wavDir_->sub("chunk.wav"), 6, {{1.0, 2.0}, {3.5, 4.5}});
  }
  static void TearDownTestSuite() { delete wavDir_; }

  WhisperCPPTest() : record_("FAKE_WHISPER_RECORD", tmp.sub("runs.jsonl")) {
    mgr = newSubtitleManager(withDataFolders({}, tmp.sub("data")));
    model = tmp.write("data/models/ggml-large-v3-q5_0.bin", "model");
    cfg.WhisperBin = testing::fakeProgram("whisper-cli");
    cfg.VADModel = "absent-vad.bin";
    work = tmp.mkdir("work");
  }

  Result<std::vector<SubCue>> run(int index = 0, int64_t startMs = 0, std::stop_token stop = {}) {
    // The files as a generation locates them.
    WhisperPaths paths = mgr->generationPlan(wav(), cfg).whisper;
    return runWhisperCPP(paths, stop, wav(), work, index, startMs, cfg.SourceLang);
  }
  static std::string wav() { return wavDir_->sub("chunk.wav"); }
  std::vector<nlohmann::json> runs() { return testing::readJSONLines(tmp.sub("runs.jsonl")); }

  static TempDir* wavDir_;
  TempDir tmp;
  ScopedEnv record_;
  std::unique_ptr<SubtitleManager> mgr;
  SubtitleConfig cfg;
  std::string model, work;
};

TempDir* WhisperCPPTest::wavDir_ = nullptr;

TEST_F(WhisperCPPTest, ArgumentLists) {
  std::string vad = tmp.sub("data/models/ggml-silero-v6.2.0.bin");
  std::vector<std::string> vadArgs = {"--vad", "--vad-model",
                                      vad,     "--vad-threshold",
                                      "0.35",  "--vad-min-silence-duration-ms",
                                      "600",   "--vad-speech-pad-ms",
                                      "300",   "--vad-max-speech-duration-s",
                                      "25"};
  struct Case {
    std::string sourceLang, wantLang;
    bool withVAD;
  } cases[] = {
      {"auto", "auto", false}, {"ja", "ja", false}, {"", "auto", true}, {"ja", "ja", true}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sourceLang + (c.withVAD ? " with VAD" : ""));
    cfg.SourceLang = c.sourceLang;
    cfg.VADModel = c.withVAD ? "ggml-silero-v6.2.0.bin" : "absent-vad.bin";
    if (c.withVAD) tmp.write("data/models/ggml-silero-v6.2.0.bin", "vad");
    auto cues = run(index);
    ASSERT_TRUE(cues.ok()) << cues.error().message();
    EXPECT_EQ(cues->size(), 2u);

    std::vector<std::string> want = {
        "-m", model,     "-f",   wav(), "-mc",
        "0",  "-sns",    "-ojf", "-of", work + "/out_" + std::to_string(index),
        "-l", c.wantLang};
    if (c.withVAD) want.insert(want.end(), vadArgs.begin(), vadArgs.end());
    auto recorded = runs().back();
    EXPECT_THAT(testing::pathsSeenHere(recorded["argv"].get<std::vector<std::string>>()),
                ElementsAreArray(want));
    // The program runs in its own folder.
    EXPECT_EQ(testing::pathSeenHere(recorded["cwd"].get<std::string>()),
              dirName(testing::fakeProgram("whisper-cli")));
    ++index;
  }
}

TEST_F(WhisperCPPTest, CuesFollowTheTonesOnTheVideoTimeLine) {
  cfg.SourceLang = "ja";
  auto cues = run(3, 240000);
  ASSERT_TRUE(cues.ok()) << cues.error().message();
  ASSERT_EQ(cues->size(), 2u);
  const int64_t slack = 30;
  EXPECT_NEAR((*cues)[0].StartMs, 241000, slack);
  EXPECT_NEAR((*cues)[0].EndMs, 242000, slack);
  EXPECT_NEAR((*cues)[1].StartMs, 243500, slack);
  EXPECT_NEAR((*cues)[1].EndMs, 244500, slack);
  EXPECT_EQ((*cues)[0].Text, "[ja] segment 1");  // surrounding blanks removed
  EXPECT_EQ((*cues)[1].SubText, "");
  // The output file stays in the work folder.
  struct stat st {};
  EXPECT_EQ(::stat((work + "/out_3.json").c_str(), &st), 0);
}

TEST_F(WhisperCPPTest, FailedRunReportsTheLast280BytesOfItsOutput) {
  ScopedEnv mode("FAKE_WHISPER_MODE", "fail");
  ScopedEnv bytes("FAKE_WHISPER_OUTPUT_BYTES", "1000");
  auto cues = run();
  ASSERT_FALSE(cues.ok());
  std::string all;
  while (all.size() < 997) all += "0123456789";
  all = all.substr(0, 997) + "END";
  EXPECT_EQ(cues.error().message(), "whisper.cpp 失败: exit status 3 (" + all.substr(720) + ")");
}

TEST_F(WhisperCPPTest, OtherFailures) {
  {
    ScopedEnv mode("FAKE_WHISPER_MODE", "exit");
    ScopedEnv code("FAKE_WHISPER_EXIT_CODE", "9");
    auto cues = run();
    ASSERT_FALSE(cues.ok());
    EXPECT_EQ(cues.error().message(), "whisper.cpp 失败: exit status 9 ()");
  }
  {
    ScopedEnv knobs("FAKE_WHISPER_MODE", "nojson");
    auto cues = run(7);
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(),
                StartsWith("读取 whisper 输出失败: open " + work + "/out_7.json"));
  }
  {
    ScopedEnv knobs("FAKE_WHISPER_MODE", "malformed");
    auto cues = run();
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(), ::testing::HasSubstr("parse error"));
  }
  {
    // The model is missing: the recognizer itself refuses.
    cfg.WhisperModel = "other.bin";
    auto cues = run();
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(),
                StartsWith("whisper.cpp 失败: exit status 3 (error: failed to initialize"));
    cfg.WhisperModel = "ggml-large-v3-q5_0.bin";
  }
  {
    std::string notRunnable = tmp.write("bin/whisper-cli", "#!/bin/sh\n");
    ::chmod(notRunnable.c_str(), 0644);
    cfg.WhisperBin = notRunnable;
    auto cues = run();
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(), StartsWith("whisper.cpp 失败: exec: "));
  }
}

TEST_F(WhisperCPPTest, CancellationKillsTheRecognizer) {
  ScopedEnv knobs("FAKE_WHISPER_MODE", "stall");
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto cues = run(0, 0, stop.get_token());
  canceller.join();
  ASSERT_FALSE(cues.ok());
  EXPECT_THAT(cues.error().message(), StartsWith("whisper.cpp 失败: signal: killed"));
}

TEST(WhisperJSON, Parsing) {
  struct Case {
    std::string text;
    std::vector<SubCue> want;
  } cases[] = {
      {R"({"transcription":[{"offsets":{"from":1200,"to":1200},"text":" a "}]})",
       {{241200, 242200, "a", ""}}},
      {R"({"transcription":[{"offsets":{"from":500,"to":100},"text":"b"}]})",
       {{240500, 241500, "b", ""}}},
      {R"({"transcription":[{"offsets":{"from":0,"to":900},"text":"  "},
                            {"offsets":{"from":1000,"to":2000},"text":"c","tokens":[{"text":"c","p":0.5}]}]})",
       {{241000, 242000, "c", ""}}},
      {R"({"Transcription":[{"Offsets":{"From":10,"To":20},"Text":"d"}],"extra":1})",
       {{240010, 240020, "d", ""}}},
      {R"({"transcription":[{"offsets":{"from":0,"to":900},"text":"\u3000\u3000"},
                            {"offsets":{"from":1000,"to":2000},"text":"\u00a0字幕\u3000"}]})",
       {{241000, 242000, "字幕", ""}}},
      {R"({"text":"no transcription"})", {}},
      {R"({"transcription":[]})", {}},
  };
  for (const auto& c : cases) {
    auto cues = parseWhisperJSON(c.text, 240000);
    ASSERT_TRUE(cues.ok()) << c.text << ": " << cues.error().message();
    EXPECT_EQ(*cues, c.want) << c.text;
  }
  for (const char* bad : {"", "not json", "[1,2]", R"({"transcription":{}})",
                          R"({"transcription":[{"offsets":{"from":"1","to":2},"text":"x"}]})",
                          R"({"transcription":[{"offsets":{"from":1.5,"to":2},"text":"x"}]})",
                          R"({"transcription":[{"offsets":{"from":1,"to":2},"text":5}]})",
                          R"({"transcription":[{"text":"x","tokens":[{"p":"high"}]}]})",
                          R"({"transcription":[7]})"}) {
    EXPECT_FALSE(parseWhisperJSON(bad, 0).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelloma
