// The generation core end to end: real ffmpeg and ffprobe on videos made here, the stand-in
// recognizer and translation servers.
#include "subtitles/generation_pipeline.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/server.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/process_runner.h"
#include "subtitles/cache_dir_claim.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_engines.h"
#include "support/fake_engines.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::processesMentioning;
using testing::processGone;
using testing::ScopedEnv;
using testing::TempDir;

// Tones of the nine-minute video: one in the first chunk, two in the second, one in the third,
// none in the two-second overlaps.
const std::vector<std::pair<double, double>> kLongTones{
    {10, 12}, {250, 252.5}, {300, 301}, {500, 503}};

// The cues of a cue file ("null" gives none).
std::vector<SubCue> readCues(const std::string& path) {
  // A file that cannot be read also gives an empty list, so tests that care whether a track exists
  // ask the file system instead.
  auto text = readFile(path);
  if (!text) return {};
  json j = json::parse(*text);
  std::vector<SubCue> out;
  if (j.is_null()) return out;
  for (const auto& c : j) out.push_back(*subCueFromJSON(c));
  return out;
}

// Start times rounded to the 10 ms frames the stand-in recognizer works in.
std::vector<int64_t> starts(const std::vector<SubCue>& cues) {
  std::vector<int64_t> out;
  // Adding 5 before the integer division rounds to the nearest ten: 9996 becomes 10001 / 10 * 10 =
  // 10000, and 250003 becomes 250000.
  for (const auto& c : cues) out.push_back((c.StartMs + 5) / 10 * 10);
  return out;
}

std::vector<std::string> texts(const std::vector<SubCue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.Text);
  return out;
}

// One recorded progress report, in which not all fields need be set. The notice that the local
// server is starting has a percent of -1, and a report that only moves the number has an empty
// phase and text.
struct ProgressCall {
  int percent;
  std::string phase, text;
};

class GenerationPipelineTest : public ::testing::Test {
 protected:
  // TMPDIR points into the test's own folder before the server is built, so tempFoldersGone() has
  // one known place to look and sees nothing from other programs.
  GenerationPipelineTest()
      : tmpdir_("TMPDIR", tmp.mkdir("tmp")),
        whisperRecord_("FAKE_WHISPER_RECORD", tmp.sub("whisper.jsonl")),
        llamaRecord_("FAKE_LLAMA_RECORD", tmp.sub("llama.jsonl")) {
    srv.engines.makeFolders();
    tmp.write("data/models/ggml-test.bin", "model");
    settings.WhisperBin = testing::fakeProgram("whisper-cli");
    settings.WhisperModel = "ggml-test.bin";
    settings.VADModel = "";
    settings.SourceLang = "ja";
    settings.TargetLang = "zh-CN";
    // Off by default; a test that wants translation turns it on and picks the mode.
    settings.TranslateEnabled = false;
  }

  // 540 seconds make three chunks. The four tones give one cue in the first chunk, two in the
  // second and one in the third.
  std::string longVideo() {
    std::string path = tmp.sub("lib/long.mkv");
    std::filesystem::create_directories(tmp.sub("lib"));
    testing::makeToneVideo(path, 540, kLongTones);
    return path;
  }
  // Twenty seconds with a single tone: one chunk and one cue.
  std::string shortVideo() {
    std::string path = tmp.sub("lib/short.mkv");
    std::filesystem::create_directories(tmp.sub("lib"));
    testing::makeToneVideo(path, 20, {{3, 5}});
    return path;
  }

  // Without a holder the core closes a local translation server it started; with one, the server
  // is left running there for the caller. The settings are read at the time of the call, so later
  // edits affect only the next run.
  Result<int> run(const std::string& video, int64_t startAtMs,
                  std::unique_ptr<EphemeralLlama>* holder = nullptr, std::stop_token stop = {}) {
    // A new ticket for each run makes it the newest generation, which is what lets it write to the
    // cache directory. It has to live until the core returns.
    GenerationTicket ticket;
    return runGenerateCore(
        srv.engines.generationPlan(video, settings), stop, ticket, startAtMs, holder,
        [&](int p, const std::string& phase, const std::string& text) {
          std::lock_guard lock(mu);
          progress.push_back({p, phase, text});
        },
        [&](int done, int total) {
          std::lock_guard lock(mu);
          chunkCalls.push_back({done, total});
          // Called with mu held, so a hook must not lock mu itself. It runs inside the generation,
          // which lets a test read the cache files as they stand after a given chunk.
          if (onChunk) onChunk(done, total);
        });
  }

  // Translation through the remote chat service stand-in.
  void translateWith(const testing::FakeOpenAIServer& chat) {
    settings.TranslateEnabled = true;
    settings.TranslateMode = "openai_http";
    settings.TranslateURL = chat.baseURL();
    settings.TranslateModel = "gpt-test";
  }
  std::string cacheDir(const std::string& video) {
    return cacheDirForFile(srv.engines.subsDir, video)->Dir;
  }
  std::vector<int> percents() {
    std::vector<int> out;
    for (const auto& p : progress) out.push_back(p.percent);
    return out;
  }
  // No generation folder left in the temporary directory.
  bool tempFoldersGone() {
    for (const auto& e : std::filesystem::directory_iterator(tmp.sub("tmp"))) {
      // rfind with position 0 matches at the start of the name only, so it works as a prefix test.
      if (e.path().filename().string().rfind(kGenerationTempPrefix, 0) == 0) return false;
    }
    return true;
  }
  std::vector<json> whisperRuns() { return testing::readJSONLines(tmp.sub("whisper.jsonl")); }
  // The output base of each recognizer run, in order.
  std::vector<std::string> whisperOutputs() {
    std::vector<std::string> out;
    for (const auto& r : whisperRuns()) {
      auto argv = r["argv"].get<std::vector<std::string>>();
      // Stops one short of the end because the value follows its option. The file name ends in the
      // chunk's index, so the list shows the order in which chunks were recognised.
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-of") out.push_back(pathText(fsPath(argv[i + 1]).filename()));
      }
    }
    return out;
  }

  // Has to be the first member: the variables and the server below take their paths from it, and
  // it is destroyed after them.
  TempDir tmp;
  ScopedEnv tmpdir_;
  ScopedEnv whisperRecord_;
  ScopedEnv llamaRecord_;
  Server srv{tmp.sub("data"), MediaTools{findExecutable("ffmpeg"), findExecutable("ffprobe")}};
  SubtitleConfig settings;
  std::mutex mu;
  std::vector<ProgressCall> progress;
  std::vector<std::pair<int, int>> chunkCalls;
  std::function<void(int, int)> onChunk;
};

TEST_F(GenerationPipelineTest, ThreeChunksInTimeOrderWithRemoteTranslation) {
  testing::FakeOpenAIServer chat;
  translateWith(chat);
  std::string video = longVideo();

  auto count = run(video, 0);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 4);

  std::string dir = cacheDir(video);
  auto orig = readCues(dir + "/cues.orig.json");
  EXPECT_THAT(starts(orig), ElementsAre(10000, 250000, 300000, 500000));
  // Numbering starts again in each chunk while times count from the start of the video. The cue at
  // 250000 is therefore "segment 1" of the second chunk and the one at 300000 its "segment 2".
  EXPECT_THAT(texts(orig),
              ElementsAre("[ja] segment 1", "[ja] segment 1", "[ja] segment 2", "[ja] segment 1"));
  // The tone ends at 252.5 seconds; the tolerance of 20 ms allows for the recognizer's 10 ms
  // frames.
  EXPECT_NEAR(orig[1].EndMs, 252500, 20);
  auto tr = readCues(dir + "/cues.tr.zh-CN.json");
  EXPECT_THAT(texts(tr), ElementsAre("zh-CN: [ja] segment 1", "zh-CN: [ja] segment 1",
                                     "zh-CN: [ja] segment 2", "zh-CN: [ja] segment 1"));
  auto bi = readCues(dir + "/cues.bi.zh-CN.json");
  ASSERT_EQ(bi.size(), 4u);
  // A bilingual cue carries the translation in Text and the source line in SubText, with the
  // timing of the source cue.
  EXPECT_EQ(bi[2].Text, "zh-CN: [ja] segment 2");
  EXPECT_EQ(bi[2].SubText, "[ja] segment 2");
  EXPECT_EQ(bi[2].StartMs, orig[2].StartMs);
  EXPECT_THAT(*readFile(dir + "/bi.zh-CN.srt"), HasSubstr("zh-CN: [ja] segment 2\n[ja] segment 2"));
  // 250 seconds are 4 minutes 10. The last two digits are left open because the start may be a few
  // milliseconds off.
  EXPECT_THAT(*readFile(dir + "/asr.orig.srt"), HasSubstr("00:04:10,0"));

  auto meta = readSubCacheMeta(dir);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->Complete);
  EXPECT_EQ(meta->CoveredMs, 540000);
  EXPECT_EQ(meta->PartName, "long.mkv");
  EXPECT_EQ(meta->Model, "ggml-test.bin");
  EXPECT_EQ(meta->Fingerprint, *computeFileFingerprint(video));
  EXPECT_EQ(meta->SourceLang, "ja");
  EXPECT_EQ(meta->TargetLang, "zh-CN");

  // Four reports per chunk: extracting, recognising, translating, finished. The first three move
  // on by 30 with each chunk (3, 33, 63, then 15, 45, 75, then 25, 55, 85). The last follows the
  // share of 95 that is done, rounded down: 95 / 3 gives 31, 190 / 3 gives 63, and then 95.
  EXPECT_THAT(percents(), ElementsAre(3, 15, 25, 31, 33, 45, 55, 63, 63, 75, 85, 95));
  EXPECT_EQ(progress[0].phase, "extracting");
  EXPECT_EQ(progress[0].text, "提取第 1/3 段音频...");
  EXPECT_EQ(progress[1].text, "AI 语音识别第 1/3 段...");
  EXPECT_EQ(progress[2].phase, "translating");
  EXPECT_EQ(progress[2].text, "AI 翻译第 1/3 段 (1 句)...");
  EXPECT_EQ(progress[6].text, "AI 翻译第 2/3 段 (2 句)...");
  EXPECT_TRUE(progress[3].phase.empty() && progress[3].text.empty());
  // The first call comes before any chunk is done, so a listener knows the total from the
  // beginning.
  EXPECT_THAT(chunkCalls,
              ElementsAre(std::pair(0, 3), std::pair(1, 3), std::pair(2, 3), std::pair(3, 3)));
  EXPECT_THAT(whisperOutputs(), ElementsAre("out_0", "out_1", "out_2"));
  EXPECT_TRUE(tempFoldersGone());
  // The duration was probed once, under the key of the content.
  EXPECT_TRUE(srv.media.cachedMeta("sub|" + meta->Fingerprint));
}

// Starts at 300 seconds, which lies in the second chunk, and checks that this chunk is finished
// first, that the tracks still end up in time order, and that one local server handles all three
// chunks.
TEST_F(GenerationPipelineTest, StartsUnderThePositionAndTranslatesWithTheLocalServer) {
  tmp.write("data/models/llm.gguf", "gguf");
  settings.TranslateEnabled = true;
  settings.TranslateMode = "local_llama";
  settings.LlamaBin = testing::fakeProgram("llama-server");
  settings.LlamaModel = "llm.gguf";
  std::string video = longVideo();
  std::string dir = cacheDir(video);
  std::vector<SubCue> firstFlush;
  SubCacheMeta firstMeta;
  onChunk = [&](int done, int) {
    // Skips the opening call with 0 done, when there is nothing to read yet. The files have to be
    // read here because later chunks overwrite them.
    if (done != 1) return;
    firstFlush = readCues(dir + "/cues.orig.json");
    firstMeta = *readSubCacheMeta(dir);
  };

  std::unique_ptr<EphemeralLlama> holder;
  auto count = run(video, 300000, &holder);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 4);

  // The first flush covers the chunk under the position, and only it.
  EXPECT_THAT(starts(firstFlush), ElementsAre(250000, 300000));
  EXPECT_FALSE(firstMeta.Complete);
  // The end of the second chunk: 480 seconds plus the two-second overlap. The first chunk is still
  // missing, so this value does not mean that everything before it is done.
  EXPECT_EQ(firstMeta.CoveredMs, 482000);
  // From the chunk under the position to the end, then back to what was skipped.
  EXPECT_THAT(whisperOutputs(), ElementsAre("out_1", "out_2", "out_0"));
  EXPECT_THAT(starts(readCues(dir + "/cues.orig.json")),
              ElementsAre(10000, 250000, 300000, 500000));
  auto meta = readSubCacheMeta(dir);
  EXPECT_TRUE(meta->Complete);
  // After the first chunk: two flushes per chunk (recognised, translated) and the final one.
  EXPECT_EQ(meta->Rev - firstMeta.Rev, 5);

  // Translated by the local server, sorted by start although chunk 0 came last.
  auto tr = readCues(dir + "/cues.tr.zh-CN.json");
  EXPECT_THAT(starts(tr), ElementsAre(10000, 250000, 300000, 500000));
  EXPECT_EQ(tr[0].Text, "zh-CN: [ja] segment 1");
  EXPECT_EQ(progress[2].text, "AI 翻译第 1/3 段 (2 句)...");
  // The server is started when the first translation needs it, after that chunk's translation has
  // been announced. The -1 below marks a report that carries no percentage.
  EXPECT_EQ(progress[3].text, "正在启动本地 Vulkan 翻译模型...");
  EXPECT_EQ(progress[3].percent, -1);

  // One server for all chunks, left running in the caller's holder.
  ASSERT_TRUE(holder);
  // From here on this name hides the starts() function used above.
  int starts = 0, chats = 0;
  int pid = -1;
  for (const auto& r : testing::readJSONLines(tmp.sub("llama.jsonl"))) {
    if (r.contains("event")) {
      ++starts;
      pid = r["pid"];
    } else if (r["path"] == "/v1/chat/completions") {
      ++chats;
      EXPECT_EQ(json::parse(r["body"].get<std::string>())["model"], "local");
    }
  }
  EXPECT_EQ(starts, 1);
  // One chat request per chunk. Requests to other paths are not counted.
  EXPECT_EQ(chats, 3);
  EXPECT_FALSE(processGone(pid));
  holder->close();
  // Checked without waiting, so close() may return only once the process has ended.
  EXPECT_TRUE(processGone(pid));
}

// Two runs without a holder. In the first the server starts, and has to be gone when the core
// returns. In the second it cannot start, which costs the translated track but not the generation.
TEST_F(GenerationPipelineTest, OwnLocalServerIsClosedAndAFailedStartStopsTranslation) {
  tmp.write("data/models/llm.gguf", "gguf");
  settings.TranslateEnabled = true;
  settings.TranslateMode = "local_llama";
  settings.LlamaModel = "llm.gguf";
  std::string video = shortVideo();

  settings.LlamaBin = testing::fakeProgram("llama-server");
  ASSERT_TRUE(run(video, 0).ok());
  int pid = -1;
  for (const auto& r : testing::readJSONLines(tmp.sub("llama.jsonl"))) {
    if (r.contains("event")) pid = r["pid"];
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid)) << "a server the core started for itself is closed";
  EXPECT_EQ(readCues(cacheDir(video) + "/cues.tr.zh-CN.json").size(), 1u);

  // A program that cannot be started: logged once, the source track still made.
  std::string broken = tmp.write("bin/llama-server", "not a program");
  settings.LlamaBin = broken;
  settings.TargetLang = "en";
  // Three chunks need translating, so a single log entry shows that the failed start is not tried
  // again for each of them.
  std::string video2 = longVideo();
  auto count = run(video2, 0);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 4);
  int failures = 0;
  for (const auto& l : srv.log.snapshot()) {
    // The comparison adds 1 for an entry that begins with this text and 0 for any other.
    failures += l.Msg.rfind("本地翻译模型启动失败，保留原文轨道：", 0) == 0;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(std::filesystem::exists(cacheDir(video2) + "/cues.tr.en.json"));
  EXPECT_TRUE(readSubCacheMeta(cacheDir(video2))->Complete);
}

// The target language becomes part of file names: one that is not a single path element writes
// no translated track anywhere, while the source-language track is still made.
TEST_F(GenerationPipelineTest, TargetLanguageThatIsNotOnePathElementNamesNoFile) {
  testing::FakeOpenAIServer chat;
  translateWith(chat);
  settings.TargetLang = "x/../../../escaped";
  std::string video = shortVideo();
  auto count = run(video, 0);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(readCues(cacheDir(video) + "/cues.orig.json").size(), 1u);
  // Searches the whole temporary directory and not just the cache, since the steps upward in the
  // name could lead out of it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find("escaped"), std::string::npos) << e.path();
  }
}

TEST_F(GenerationPipelineTest, UnknownDurationIsOneChunkOfTheWholeAudio) {
  // Without ffprobe the duration stays unknown, so the video cannot be divided and the starting
  // position of 300 seconds has no chunk to pick.
  srv.tools.ffprobe.clear();
  settings.TranslateEnabled = true;  // local mode without a server program: never translating
  settings.TranslateMode = "local_llama";
  settings.LlamaBin = tmp.sub("missing/llama-server");
  std::string video = longVideo();
  auto count = run(video, 300000);
  ASSERT_TRUE(count.ok()) << count.error().message();
  std::string dir = cacheDir(video);
  EXPECT_THAT(starts(readCues(dir + "/cues.orig.json")),
              ElementsAre(10000, 250000, 300000, 500000));
  auto meta = readSubCacheMeta(dir);
  EXPECT_TRUE(meta->Complete);
  // Stays at zero because there is no duration to report, even though the track is complete.
  EXPECT_EQ(meta->CoveredMs, 0);
  // A single chunk reports recognition at 45, where the first of three reports it at 15. There is
  // no translation step.
  EXPECT_THAT(percents(), ElementsAre(3, 45, 95));
  for (const auto& p : progress) EXPECT_NE(p.phase, "translating");
}

TEST_F(GenerationPipelineTest, RecognizerFailureEndsTheGeneration) {
  ScopedEnv fail("FAKE_WHISPER_MODE", "fail");
  std::string video = shortVideo();
  auto count = run(video, 0);
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), ::testing::StartsWith("whisper.cpp 失败: exit status 3 ("));
  EXPECT_TRUE(tempFoldersGone());
  // The failure comes in the first chunk, before anything was written, so the video must not look
  // as if it had a cached track.
  EXPECT_FALSE(std::filesystem::exists(cacheDir(video) + "/meta.json"));
}

TEST_F(GenerationPipelineTest, ExtractionFailureIsWrapped) {
  // The file exists but holds no media, so the run gets as far as ffmpeg and fails there.
  std::string video = tmp.write("lib/not-a-video.mkv", std::string(5000, 'x'));
  auto count = run(video, 0);
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), ::testing::StartsWith("ffmpeg 提取音频失败: exit status"));
  EXPECT_TRUE(tempFoldersGone());
}

TEST_F(GenerationPipelineTest, CancelKillsTheRecognizerAndCleansUp) {
  ScopedEnv stall("FAKE_WHISPER_MODE", "stall");
  std::string video = shortVideo();
  std::stop_source stop;
  std::optional<Result<int>> result;
  // run() blocks, so it needs its own thread for the test to cancel it halfway. The optional stays
  // empty until the run returns.
  std::thread worker([&] { result.emplace(run(video, 0, nullptr, stop.get_token())); });
  std::string model = tmp.sub("data/models/ggml-test.bin");
  std::vector<int> pids;
  for (int i = 0; i < 200 && pids.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    pids = processesMentioning(model);
  }
  ASSERT_FALSE(pids.empty()) << "the recognizer never started";
  stop.request_stop();
  // Joining comes before the result is read, because the worker writes it without a lock.
  worker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_TRUE(testing::waitUntilNoneMention(model)) << "a recognizer outlived the run";
  EXPECT_TRUE(tempFoldersGone());
}

// Ownership follows the order in which generations were registered, not the order in which they
// reach the directory.
TEST(CacheDirClaimTest, TheNewestRegisteredGenerationOwnsTheDirectory) {
  int writes = 0;
  // Passes on whether the claim allowed the write. The counter goes up only if the callback was
  // really run, so the total at the end checks the answers against what happened.
  auto writes1 = [&](CacheDirClaim& c) { return c.writeIfOwner([&] { ++writes; }); };
  // Held by pointer so that the test can end this generation partway through. It is created before
  // the second ticket, which makes it the older one.
  auto first = std::make_unique<GenerationTicket>();
  GenerationTicket second;
  {
    CacheDirClaim newer("/subs/abc", second);
    EXPECT_TRUE(writes1(newer));
    CacheDirClaim older("/subs/abc", *first);  // late, after a slow start
    CacheDirClaim elsewhere("/subs/def", *first);
    EXPECT_FALSE(writes1(older));
    // The older claim came in between and was refused, and it must not have taken the directory
    // from the newer one.
    EXPECT_TRUE(writes1(newer));
    EXPECT_TRUE(writes1(elsewhere));
  }
  {
    // The newer generation has ended; the older one still lives and may not take over.
    CacheDirClaim older("/subs/abc", *first);
    EXPECT_FALSE(writes1(older));
  }
  first.reset();
  // Registered last, so it may take over a directory that the second generation owned before.
  GenerationTicket third;
  CacheDirClaim later("/subs/abc", third);
  EXPECT_TRUE(writes1(later));
  // Asks later than the third but was registered earlier, so it is refused.
  CacheDirClaim stale("/subs/abc", second);
  EXPECT_FALSE(writes1(stale));
  EXPECT_TRUE(writes1(later));
  // Two writes by the newer claim, one in the other directory and two by the third generation.
  EXPECT_EQ(writes, 5);
}

}  // namespace
}  // namespace kelloma
