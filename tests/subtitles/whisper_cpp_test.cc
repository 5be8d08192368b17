#include "subtitles/whisper_cpp.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subtitles/subtitle_engines.h"
#include "support/fake_engines.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace kelloma {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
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
    engines = std::make_unique<SubtitleEngines>(withDataFolders({}, tmp.sub("data")));
    engines->makeFolders();
    model = tmp.write("data/models/ggml-large-v3-q5_0.bin", "model");
    cfg.WhisperBin = testing::fakeProgram("whisper-cli");
    cfg.VADModel = "absent-vad.bin";
    work = tmp.mkdir("work");
  }

  Result<std::vector<SubCue>> run(int index = 0, int64_t startMs = 0, std::stop_token stop = {},
                                  const std::string& audio = wav()) {
    // The files as a generation locates them.
    WhisperPaths paths = engines->generationPlan(audio, cfg).whisper;
    return runWhisperCPP(paths, stop, audio, work, index, startMs, cfg.SourceLang);
  }
  static std::string wav() { return wavDir_->sub("chunk.wav"); }
  std::vector<nlohmann::json> runs() { return testing::readJSONLines(tmp.sub("runs.jsonl")); }

  static TempDir* wavDir_;
  TempDir tmp;
  ScopedEnv record_;
  std::unique_ptr<SubtitleEngines> engines;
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
                AllOf(StartsWith("whisper.cpp 失败: exit status 3 ("),
                      HasSubstr("error: failed to initialize whisper context")));
    cfg.WhisperModel = "ggml-large-v3-q5_0.bin";
  }
  {
    // A missing audio file is the one refusal with a status of its own.
    auto cues = run(0, 0, {}, tmp.sub("gone.wav"));
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(),
                AllOf(StartsWith("whisper.cpp 失败: exit status 2 ("),
                      HasSubstr("error: input file not found '" +
                                testing::pathForScripts(tmp.sub("gone.wav")) + "'")));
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

// The recognizer refuses these with status 0 and no output file; only its last error line, which
// its usage text or timings follow, tells them apart.
TEST_F(WhisperCPPTest, RefusalWithoutOutputSaysWhy) {
  std::string notWav = tmp.write("noise.wav", "not a wav file");
  tmp.write("data/models/ggml-silero-v6.2.0.bin", "vad");
  struct Case {
    std::string name, lang, vadModel, audio, noVAD, reason;
  } cases[] = {
      {"unknown language", "jp", "absent-vad.bin", wav(), "0", "error: unknown language 'jp'"},
      {"engine without VAD options", "ja", "ggml-silero-v6.2.0.bin", wav(), "1",
       "error: unknown argument: --vad"},
      {"unreadable audio", "ja", "absent-vad.bin", notWav, "0",
       "error: failed to read audio file '" + testing::pathForScripts(notWav) + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.SourceLang = c.lang;
    cfg.VADModel = c.vadModel;
    ScopedEnv noVAD("FAKE_WHISPER_NO_VAD", c.noVAD);
    auto cues = run(4, 0, {}, c.audio);
    ASSERT_FALSE(cues.ok());
    EXPECT_THAT(cues.error().message(),
                StartsWith("读取 whisper 输出失败: open " + work + "/out_4.json"));
    EXPECT_THAT(cues.error().message(), ::testing::EndsWith(" (" + c.reason + ")"));
  }
}

TEST(WhisperReason, PicksTheLineThatExplains) {
  std::string longLine = "error: " + std::string(190, 'x') + "日本語";
  struct Case {
    std::string output, want;
  } cases[] = {
      {"", ""},
      {"\n \r\n", ""},
      {"loading model\nerror: unknown argument: --vad\n\nusage: whisper-cli [options]\n"
       "  -et N, --entropy-thold N [2.40   ] entropy threshold for decoder fail\n",
       "error: unknown argument: --vad"},
      {"main: failed to open model\nerror: failed to initialize whisper context\nbye\n",
       "error: failed to initialize whisper context"},
      {"log\nfailed to open '/x/out.json' for writing\nwhisper_print_timings: total = 1 ms\r\n",
       "failed to open '/x/out.json' for writing"},
      {"log line\n  last words  \n", "last words"},
      {"ERROR: Broken \xe3\x81 bytes\n", "ERROR: Broken  bytes"},
      // Cut on a character boundary: 197 bytes, then "日" would end at 200, "本" passes it.
      {longLine + "\n", longLine.substr(0, 200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisperReason(c.output), c.want) << c.output;
  }
}

TEST(WhisperLanguage, KnownAsTheRecognizerKnowsThem) {
  for (const char* known :
       {"", "auto", "ja", "zh", "en", "yue", "haw", "japanese", "haitian creole"}) {
    EXPECT_EQ(whisperLanguageRefusal(known), std::nullopt) << known;
  }
  for (const char* unknown : {"jp", "JA", "ja-JP", " ja", "Japanese", "cn", "Auto"}) {
    EXPECT_EQ(whisperLanguageRefusal(unknown),
              fmt::format("whisper.cpp 不支持识别语言 \"{}\"，请填写 ja、zh、en 等语言代码或 auto",
                          unknown))
        << unknown;
  }
}

// whisper.cpp writes text byte for byte: a character split across tokens leaves invalid UTF-8 in
// the tokens and at segment edges. Those bytes are dropped; a segment of nothing else is skipped.
TEST_F(WhisperCPPTest, SplitCharactersNeverFailTheChunk) {
  ScopedEnv mode("FAKE_WHISPER_MODE", "broken_utf8");
  cfg.SourceLang = "ja";
  auto cues = run(0, 1000);
  ASSERT_TRUE(cues.ok()) << cues.error().message();
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].Text, "こんにちは");
  EXPECT_EQ((*cues)[1].Text, "世界");
  EXPECT_NEAR((*cues)[1].StartMs, 4500, 30);
}

TEST(ParseWhisperJSON, InvalidBytesInTheWritersLayout) {
  // A segment as the recognizer lays it out (tab-indented, one member per line), with its text
  // and token texts given.
  auto segment = [](int from, int to, const std::string& text,
                    const std::vector<std::string>& tokens) {
    std::string out = fmt::format(
        "\t\t{{\n\t\t\t\"timestamps\": {{\n\t\t\t\t\"from\": \"00:00:00,000\",\n\t\t\t\t\"to\": "
        "\"00:00:01,000\"\n\t\t\t}},\n\t\t\t\"offsets\": {{\n\t\t\t\t\"from\": {},\n\t\t\t\t"
        "\"to\": {}\n\t\t\t}},\n\t\t\t\"text\": \"{}\",\n\t\t\t\"tokens\": [",
        from, to, text);
    for (size_t i = 0; i < tokens.size(); ++i) {
      out += fmt::format(
          "{}\n\t\t\t\t{{\n\t\t\t\t\t\"text\": \"{}\",\n\t\t\t\t\t\"timestamps\": {{\n\t\t\t\t\t\t"
          "\"from\": \"00:00:00,000\",\n\t\t\t\t\t\t\"to\": \"00:00:00,500\"\n\t\t\t\t\t}},\n"
          "\t\t\t\t\t\"offsets\": {{\n\t\t\t\t\t\t\"from\": 0,\n\t\t\t\t\t\t\"to\": 500\n"
          "\t\t\t\t\t}},\n\t\t\t\t\t\"id\": {},\n\t\t\t\t\t\"p\": 0.875,\n\t\t\t\t\t\"t_dtw\": -1\n"
          "\t\t\t\t}}",
          i == 0 ? "" : ",", tokens[i], 50364 + i);
    }
    return out + "\n\t\t\t]\n\t\t}";
  };
  auto file = [](const std::vector<std::string>& segments) {
    std::string out =
        "{\n\t\"systeminfo\": \"AVX = 1 | \",\n\t\"model\": {\n\t\t\"type\": \"base\"\n\t},\n"
        "\t\"params\": {\n\t\t\"model\": \"m.bin\",\n\t\t\"language\": \"ja\",\n\t\t\"translate\": "
        "false\n\t},\n\t\"result\": {\n\t\t\"language\": \"ja\"\n\t},\n\t\"transcription\": [";
    for (size_t i = 0; i < segments.size(); ++i) out += (i == 0 ? "\n" : ",\n") + segments[i];
    return out + (segments.empty() ? "]\n}\n" : "\n\t]\n}\n");
  };
  const std::string ni = "\xe3\x81\xab";  // "に"
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"no segment", file({}), {}},
      {"split inside tokens",
       file({segment(0, 900, " こん" + ni + "ちは",
                     {" こん", ni.substr(0, 2), ni.substr(2), "ちは"})}),
       {"こんにちは"}},
      {"split at the start and the end",
       file({segment(0, 900, ni.substr(1) + "世界" + ni.substr(0, 1),
                     {ni.substr(1) + "世界", ni.substr(0, 1)})}),
       {"世界"}},
      {"only broken bytes",
       file({segment(0, 900, "a", {"a"}), segment(900, 1200, ni.substr(0, 2), {ni.substr(0, 2)})}),
       {"a"}},
      {"escapes kept", file({segment(0, 900, R"(\"quoted\" \\ ok)", {"x"})}), {R"("quoted" \ ok)"}},
  };
  for (const auto& c : cases) {
    auto cues = parseWhisperJSON(c.text, 0);
    ASSERT_TRUE(cues.ok()) << c.name << ": " << cues.error().message();
    std::vector<std::string> texts;
    for (const auto& cue : *cues) texts.push_back(cue.Text);
    EXPECT_EQ(texts, c.want) << c.name;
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
