/*
 * Checks the ffprobe and ffmpeg wrappers from exact argument lists up to real runs of the
 * installed programs. The suite encodes one short clip and shares it between the tests, which are
 * skipped when either program is absent. Outputs are judged by their content: probe JSON is
 * parsed, JPEG bytes are inspected and WAV chunks are read by a small parser here. The last tests
 * point the tools at a pipe that blocks them, so that only a deadline or a stop request can end
 * the run.
 */
#include "library/media_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/process_runner.h"
#include "support/linux_only.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Little-endian fields of a WAV file, read from its chunks.
struct WavInfo {
  // Everything stays zero and ok stays false until readWav has met both chunks it needs.
  int format = 0, channels = 0, bits = 0;
  // dataBytes is the length that the data chunk's header declares, not a count of the bytes that
  // follow it.
  uint32_t rate = 0, dataBytes = 0;
  bool ok = false;
};

// Builds the value from the highest byte down: the bytes 80 3E 00 00 give 0x3E80, which is 16000.
// The caller must make sure that at + bytes lies within b, as nothing is checked here.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended where char is signed, and would
  // spoil the higher bits.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Walks the RIFF chunks instead of assuming fixed offsets, because other chunks may stand before
// the data. Bytes that are no RIFF/WAVE file, or that lack a format or data chunk, come back with
// ok false.
WavInfo readWav(const std::string& bytes) {
  WavInfo w;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return w;
  }
  bool haveFmt = false, haveData = false;
  // The first chunk follows the 12-byte RIFF header, and the condition keeps the 8-byte chunk
  // header inside the buffer before it is read.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::string id = bytes.substr(at, 4);
    uint32_t size = le(bytes, at + 4, 4);
    // The fields used end 24 bytes after the chunk's start, so a format chunk cut shorter than
    // that is passed over.
    if (id == "fmt " && at + 8 + 16 <= bytes.size()) {
      w.format = static_cast<int>(le(bytes, at + 8, 2));
      w.channels = static_cast<int>(le(bytes, at + 10, 2));
      w.rate = le(bytes, at + 12, 4);
      w.bits = static_cast<int>(le(bytes, at + 22, 2));
      haveFmt = true;
    } else if (id == "data") {
      w.dataBytes = size;
      haveData = true;
      // The search ends at the data chunk, so a format chunk placed after it would not count.
      break;
    }
    // RIFF pads chunks to an even length and leaves the pad byte out of the size: a chunk of size
    // 5 moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  w.ok = haveFmt && haveData;
  return w;
}

class MediaToolsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, since encoding a clip for each test would be slow.
  // All four pointers are set before the early return, so SetUp can dereference them even when
  // ffmpeg is absent.
  static void SetUpTestSuite() {
    MediaTools tools = locateMediaTools();
    ffmpeg_ = new std::string(tools.ffmpeg);
    ffprobe_ = new std::string(tools.ffprobe);
    dir_ = new testing::TempDir();
    video_ = new std::string(dir_->sub("clip.mp4"));
    if (ffmpeg_->empty()) return;
    // Four seconds of a 320x240 test picture with a 440 Hz tone.
    auto made = runProcess(ProcessSpec{{*ffmpeg_, "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=320x240:rate=10:duration=4", "-f", "lavfi",
                                        "-i", "sine=frequency=440:sample_rate=44100:duration=4",
                                        "-c:v", "mpeg4", "-c:a", "aac", "-shortest", *video_},
                                       "",
                                       OutputCapture::kCombined},
                           milliseconds(60000));
    // The output is read only when the run itself could be made; otherwise there is no result to
    // take it from.
    ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->output : "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete video_;
    delete ffmpeg_;
    delete ffprobe_;
  }
  // The suite setup cannot skip the tests by returning early, so the decision is repeated here
  // before each one.
  void SetUp() override {
    if (ffmpeg_->empty() || ffprobe_->empty()) GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  }

  // A named pipe nobody writes to: the tools block opening it until they are killed.
  std::string stallingInput() {
    std::string fifo = tmp_.sub("stall.mp4");
    testing::makeFifo(fifo);
    return fifo;
  }

  // Static because the suite's setup and teardown have no fixture object; tmp_ below is a member,
  // so each test gets its own folder.
  static std::string* ffmpeg_;
  static std::string* ffprobe_;
  static std::string* video_;
  static testing::TempDir* dir_;
  testing::TempDir tmp_;
};

std::string* MediaToolsTest::ffmpeg_ = nullptr;
std::string* MediaToolsTest::ffprobe_ = nullptr;
std::string* MediaToolsTest::video_ = nullptr;
testing::TempDir* MediaToolsTest::dir_ = nullptr;

TEST(MediaToolArgsTest, ArgumentListsInOrder) {
  // The path with a space stays a single element, with no quoting added.
  EXPECT_EQ(probeArgs("/bin/ffprobe", "/v/a b.mkv"),
            (std::vector<std::string>{"/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "stream=width,height:format=duration", "-of",
                                      "json", "/v/a b.mkv"}));
  EXPECT_EQ(thumbnailArgs("/bin/ffmpeg", 216, "/v/a.mp4", "scale=480:-2", "/t/x.jpg.tmp.jpg"),
            (std::vector<std::string>{"/bin/ffmpeg", "-y", "-ss", "216", "-i", "/v/a.mp4", "-an",
                                      "-sn", "-dn", "-threads", "2", "-frames:v", "1", "-vf",
                                      "scale=480:-2", "-q:v", "4", "/t/x.jpg.tmp.jpg"}));
  std::vector<std::string> tail{
      "-vn",  "-ac",       "1",     "-ar", "16000", "-af", "aresample=async=1:first_pts=0",
      "-c:a", "pcm_s16le", "/w.wav"};
  // The audio settings close the argument list whatever the offset and length are, so the cases
  // below spell out only the part that varies.
  auto withTail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Milliseconds become seconds with three decimals: 241234 turns into "241.234".
  EXPECT_EQ(
      audioChunkArgs("ffmpeg", "/v.mp4", "/w.wav", 240000, 241234),
      withTail({"ffmpeg", "-y", "-v", "error", "-ss", "240.000", "-i", "/v.mp4", "-t", "241.234"}));
  // A length of 0 leaves out -t, which makes ffmpeg read to the end of the input.
  EXPECT_EQ(audioChunkArgs("ffmpeg", "/v.mp4", "/w.wav", 1, 0),
            withTail({"ffmpeg", "-y", "-v", "error", "-ss", "0.001", "-i", "/v.mp4"}));
  // A start of 0 leaves out -ss.
  EXPECT_EQ(audioChunkArgs("ffmpeg", "/v.mp4", "/w.wav", 0, 5),
            withTail({"ffmpeg", "-y", "-v", "error", "-i", "/v.mp4", "-t", "0.005"}));
  // Negative values are treated like 0, so neither option appears.
  EXPECT_EQ(audioChunkArgs("ffmpeg", "/v.mp4", "/w.wav", -5, -1),
            withTail({"ffmpeg", "-y", "-v", "error", "-i", "/v.mp4"}));
}

TEST(LocateMediaToolsTest, FollowsTheSearchPath) {
  MediaTools none;
  {
    testing::TempDir empty;
    testing::ScopedEnv onlyEmpty("PATH", empty.path());
    // The override lives only in this block, so the second lookup below sees the real PATH again.
    none = locateMediaTools();
  }
  EXPECT_EQ(none.ffmpeg, "");
  EXPECT_EQ(none.ffprobe, "");

  MediaTools found = locateMediaTools();
  if (found.ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
  EXPECT_TRUE(found.ffmpeg.ends_with("/ffmpeg" + std::string(kProgramSuffix))) << found.ffmpeg;
  EXPECT_TRUE(found.ffprobe.ends_with("/ffprobe" + std::string(kProgramSuffix))) << found.ffprobe;
}

TEST_F(MediaToolsTest, ProbeReportsSizeAndDuration) {
  auto out = runMetadataProbe(*ffprobe_, *video_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto j = parseFirstJSONValue(*out);
  ASSERT_TRUE(j.ok()) << *out;
  EXPECT_EQ((*j)["streams"][0]["width"], 320);
  EXPECT_EQ((*j)["streams"][0]["height"], 240);
  ASSERT_TRUE((*j)["format"]["duration"].is_string());
  // ffprobe gives the duration as a string, hence the conversion. Encoded audio and video seldom
  // end exactly at four seconds, hence the tolerance.
  EXPECT_NEAR(std::stod((*j)["format"]["duration"].get<std::string>()), 4.0, 0.2);
}

TEST_F(MediaToolsTest, ProbeFailuresAreErrors) {
  auto missingVideo = runMetadataProbe(*ffprobe_, tmp_.sub("missing.mp4"));
  ASSERT_FALSE(missingVideo.ok());
  // A tool that ran and failed is reported by its exit status, while one that could not be started
  // is reported with its path, as checked below.
  EXPECT_EQ(missingVideo.error().message(), "exit status 1");
  auto missingTool = runMetadataProbe(tmp_.sub("no-ffprobe"), *video_);
  ASSERT_FALSE(missingTool.ok());
  EXPECT_NE(missingTool.error().message().find("no-ffprobe"), std::string::npos);
}

TEST_F(MediaToolsTest, ThumbnailWritesOneScaledJpeg) {
  std::string jpeg = tmp_.sub("thumb.jpg.tmp.jpg");
  Status st = runThumbnail(*ffmpeg_, 2, *video_, "scale=160:-2", jpeg, kThumbDeadline);
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string bytes = *readFile(jpeg);
  ASSERT_GT(bytes.size(), 4u);
  // A JPEG starts with the marker FF D8 and ends with FF D9, so both checks together show that the
  // picture was written to its end.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
  auto probe = parseFirstJSONValue(*runMetadataProbe(*ffprobe_, jpeg));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ((*probe)["streams"][0]["width"], 160);
  // The -2 in the filter lets ffmpeg derive an even height from the ratio: 240 * 160 / 320 = 120.
  EXPECT_EQ((*probe)["streams"][0]["height"], 120);
}

TEST_F(MediaToolsTest, ThumbnailPastTheEndIsAFailure) {
  std::string jpeg = tmp_.sub("late.jpg.tmp.jpg");
  // ffmpeg exits 0 here but writes nothing.
  Status st = runThumbnail(*ffmpeg_, 60, *video_, "scale=160:-2", jpeg, kThumbDeadline);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no frame written");
  // The same clip, filter and output path work at the retry position, so the failure above came
  // from seeking past the end.
  EXPECT_TRUE(
      runThumbnail(*ffmpeg_, kThumbRetrySeekSec, *video_, "scale=160:-2", jpeg, kThumbRetryDeadline)
          .ok());
}

TEST_F(MediaToolsTest, AudioChunkIsMono16kPcmFromTheOffset) {
  struct Case {
    int64_t startMs, lengthMs;
    double seconds;
  } cases[] = {{1000, 1500, 1.5}, {0, 0, 4.0}, {3000, 0, 1.0}};
  // The clip lasts four seconds, so a length of 0 gives 4.0 seconds from the start and 4 - 3 = 1.0
  // from 3000 ms.
  for (const auto& c : cases) {
    std::string wav = tmp_.sub("chunk_" + std::to_string(c.startMs) + ".wav");
    Status st = extractChunkWAV(*ffmpeg_, *video_, wav, c.startMs, c.lengthMs, {});
    ASSERT_TRUE(st.ok()) << st.error().message();
    WavInfo w = readWav(*readFile(wav));
    ASSERT_TRUE(w.ok) << wav;
    EXPECT_EQ(w.format, 1);  // PCM
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 16000u);
    EXPECT_EQ(w.bits, 16);
    // One second is 16000 samples of two bytes on one channel, 32000 bytes; the 1.5 second case
    // should hold about 48000.
    EXPECT_NEAR(w.dataBytes / 32000.0, c.seconds, 0.06) << c.startMs << "+" << c.lengthMs;
  }
}

TEST_F(MediaToolsTest, AudioChunkFailureCarriesFfmpegOutput) {
  Status st = extractChunkWAV(*ffmpeg_, tmp_.sub("missing.mp4"), tmp_.sub("x.wav"), 0, 0, {});
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  // The exit status comes first and the tool's own output follows it, so the reason can be read
  // from the message alone.
  EXPECT_TRUE(msg.starts_with("exit status 1: ")) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  EXPECT_FALSE(msg.ends_with("\n")) << "output is trimmed";

  Status noTool = extractChunkWAV(tmp_.sub("no-ffmpeg"), *video_, tmp_.sub("y.wav"), 0, 0, {});
  ASSERT_FALSE(noTool.ok());
  EXPECT_NE(noTool.error().message().find("no-ffmpeg"), std::string::npos);
}

TEST_F(MediaToolsTest, RunsPastTheirDeadlineAreKilledPromptly) {
  std::string fifo = stallingInput();
  auto t0 = Clock::now();
  auto probe = runMetadataProbe(*ffprobe_, fifo, milliseconds(300));
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message(), "signal: killed");
  Status thumb =
      runThumbnail(*ffmpeg_, 1, fifo, "scale=160:-2", tmp_.sub("t.jpg"), milliseconds(300));
  ASSERT_FALSE(thumb.ok());
  EXPECT_EQ(thumb.error().message(), "signal: killed");
  // One clock covers both runs of 300 ms each; the wide margin allows for a slow machine yet still
  // catches a run that hangs.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(MediaToolsTest, CancelledRunsAreKilledPromptly) {
  std::string fifo = stallingInput();
  auto cancelAfter = [](std::stop_source& src) {
    // The 200 ms give the tool time to start and block on the pipe. The thread holds src by
    // reference, so src must be declared before the thread: the jthread then joins before src is
    // destroyed.
    return std::jthread([&src] {
      std::this_thread::sleep_for(milliseconds(200));
      src.request_stop();
    });
  };
  {
    std::stop_source src;
    auto t0 = Clock::now();
    auto canceller = cancelAfter(src);
    Status st = extractChunkWAV(*ffmpeg_, fifo, tmp_.sub("c.wav"), 0, 0, src.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("signal: killed")) << st.error().message();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
  {
    std::stop_source src;
    auto t0 = Clock::now();
    auto canceller = cancelAfter(src);
    // The deadline is far off: only the cancellation can end this run.
    Status st = runThumbnail(*ffmpeg_, 1, fifo, "scale=160:-2", tmp_.sub("c.jpg"),
                             std::chrono::seconds(60), src.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
  {
    std::stop_source src;
    // The stop comes before the call, so no second thread is needed here.
    src.request_stop();
    auto probe = runMetadataProbe(*ffprobe_, fifo, std::chrono::seconds(60), src.get_token());
    EXPECT_FALSE(probe.ok()) << "a run stopped before it starts fails at once";
  }
}

}  // namespace
}  // namespace kelloma
