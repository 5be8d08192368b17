#include "subtitles/openai_asr.h"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/file_io.h"
#include "support/fake_engines.h"
#include "support/http_client.h"

namespace kelloma {
namespace {

using nlohmann::json;
using testing::FakeOpenAIServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// One stand-in service for the suite; each test sets its knobs and reads the requests it made.
class OpenAIASRTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test. The sample is a 6 second recording
  // with tones at 1.0–2.0 s and 3.5–4.5 s, and the cue times expected below are derived from those
  // numbers.
  static void SetUpTestSuite() {
    files_ = new TempDir();
    testing::makeToneWav(files_->sub("chunk.wav"), 6, {{1.0, 2.0}, {3.5, 4.5}});
    service_ = new FakeOpenAIServer();
  }
  // Runs after the suite's last test, so the service and the folder holding the sample outlive the
  // tests that use them.
  static void TearDownTestSuite() {
    delete service_;
    delete files_;
  }

  // GoogleTest builds a new fixture object for each test, so changes to cfg never reach the next
  // test. The service is shared and keeps its state, which is why its control is emptied here.
  OpenAIASRTest() {
    service_->setControl(json::object());
    // The service still holds the requests of earlier tests; their number marks where this test's
    // own begin.
    seen_ = service_->requests().size();
    cfg.ASREngine = "openai_http";
    cfg.ASRApiURL = service_->baseURL();
    cfg.ASRApiModel = "whisper-1";
  }

  // startMs is the chunk's place in the video and is added to the times the service reports. The
  // default stop token has no stop source behind it, so such a run cannot be cancelled.
  Result<std::vector<SubCue>> run(int64_t startMs = 0, std::stop_token stop = {}) {
    return runOpenAIASR(stop, wav(), startMs, cfg);
  }
  static std::string wav() { return files_->sub("chunk.wav"); }
  // The requests made since the test began.
  std::vector<json> requests() {
    // Takes one copy of the list and skips its first seen_ entries. This relies on the service
    // only ever appending while a test runs.
    auto all = service_->requests();
    return std::vector<json>(all.begin() + static_cast<long>(seen_), all.end());
  }
  // Compares names without regard to case, as HTTP header names are case-insensitive. The
  // "<absent>" result keeps a missing header apart from one sent with an empty value.
  static std::string header(const json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      if (toLower(h[0]) == toLower(name)) return h[1];
    }
    return "<absent>";
  }
  static std::string toLower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // so each byte goes through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static TempDir* files_;
  static FakeOpenAIServer* service_;
  size_t seen_ = 0;
  SubtitleConfig cfg;
};

TempDir* OpenAIASRTest::files_ = nullptr;
FakeOpenAIServer* OpenAIASRTest::service_ = nullptr;

TEST_F(OpenAIASRTest, RequestAsTheServiceReceivesIt) {
  cfg.SourceLang = "ja";
  cfg.ASRApiKey = "sk-test-key";
  // The chunk starts four minutes into the video, so a tone at 1.0 s must come out at 240000 +
  // 1000 = 241000 ms.
  auto cues = run(240000);
  ASSERT_TRUE(cues.ok()) << cues.error().message();

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(header(r, "Authorization"), "Bearer sk-test-key");
  EXPECT_THAT(header(r, "Content-Type"), StartsWith("multipart/form-data; boundary="));
  const json& parts = r["parts"];
  // Has to be an ASSERT: the checks below index parts 0 to 3. They also pin the order of the
  // parts.
  ASSERT_EQ(parts.size(), 4u) << parts.dump();
  std::string audio = *readFile(wav());
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(parts[0]["filename"], "audio.wav");
  // Size and digest together show that the WAV bytes arrive unchanged, without keeping the audio
  // in the request record.
  EXPECT_EQ(parts[0]["size"], audio.size());
  EXPECT_EQ(parts[0]["sha256"], sha256Hex(audio));
  EXPECT_EQ(parts[1]["name"], "model");
  EXPECT_EQ(parts[1]["text"], "whisper-1");
  EXPECT_EQ(parts[2]["name"], "response_format");
  EXPECT_EQ(parts[2]["text"], "verbose_json");
  EXPECT_EQ(parts[3]["name"], "language");
  EXPECT_EQ(parts[3]["text"], "ja");

  // The service found the two tones; their seconds land on the video's time line.
  ASSERT_EQ(cues->size(), 2u);
  // The 30 ms tolerance allows for tone edges that are not found to the exact millisecond. The
  // second tone starts at 240000 + 3500 = 243500.
  EXPECT_NEAR((*cues)[0].StartMs, 241000, 30);
  EXPECT_NEAR((*cues)[0].EndMs, 242000, 30);
  EXPECT_NEAR((*cues)[1].StartMs, 243500, 30);
  EXPECT_EQ((*cues)[1].Text, "segment 2");
}

// Both "auto" and an empty language must leave the language part out instead of sending it empty.
// That leaves three parts, with response_format last at index 2.
TEST_F(OpenAIASRTest, NoLanguageForAutoAndNoAuthorizationWithoutKey) {
  for (std::string lang : {"auto", ""}) {
    cfg.SourceLang = lang;
    ASSERT_TRUE(run().ok());
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(header(r, "Authorization"), "<absent>");
    ASSERT_EQ(r["parts"].size(), 3u);
    EXPECT_EQ(r["parts"][2]["name"], "response_format");
  }
}

// The stand-in refuses what the service refuses, and answers in the form the request asks for.
TEST_F(OpenAIASRTest, StandInChecksTheModelAndTheResponseFormat) {
  std::string audio = *readFile(wav());
  // Builds the multipart body by hand with the fixed boundary "B", bypassing runOpenAIASR, so that
  // forms with missing or invalid fields can be sent.
  auto post = [&](const std::vector<std::pair<std::string, std::string>>& fields, bool withFile) {
    std::string body;
    if (withFile) {
      body +=
          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          audio + "\r\n";
    }
    for (const auto& [name, value] : fields) {
      body +=
          "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    // The trailing "--" marks the end of the multipart body. Each part above already ends in the
    // line break that must precede a delimiter.
    body += "--B--\r\n";
    return testing::httpRequest(service_->port(), "POST", "/v1/audio/transcriptions", body,
                                {{"Content-Type", "multipart/form-data; boundary=B"}});
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool withFile;
    int status;
    std::string replyHas;
  };
  const std::vector<Case> cases = {
      {"as sent",
       {{"model", "whisper-1"}, {"response_format", "verbose_json"}},
       true,
       200,
       "\"segments\""},
      {"default format", {{"model", "whisper-1"}}, true, 200, "{\"text\":"},
      {"plain json",
       {{"model", "whisper-1"}, {"response_format", "json"}},
       true,
       200,
       "{\"text\":"},
      {"no model", {{"response_format", "verbose_json"}}, true, 400, "model"},
      {"empty model", {{"model", ""}, {"response_format", "verbose_json"}}, true, 400, "model"},
      {"unknown format",
       {{"model", "whisper-1"}, {"response_format", "verbose"}},
       true,
       400,
       "response_format"},
      {"empty language",
       {{"model", "whisper-1"}, {"response_format", "verbose_json"}, {"language", ""}},
       true,
       400,
       "language"},
      {"unknown language",
       {{"model", "whisper-1"}, {"response_format", "verbose_json"}, {"language", "jp"}},
       true,
       400,
       "Invalid language 'jp'"},
      {"no file",
       {{"model", "whisper-1"}, {"response_format", "verbose_json"}},
       false,
       400,
       "file"},
  };
  for (const Case& c : cases) {
    auto r = post(c.fields, c.withFile);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.replyHas)) << c.name;
    // Finding the text field is not enough here, since a verbose reply could contain it too; the
    // short form must also come without segments.
    if (c.replyHas == "{\"text\":") {
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("segments")));
    }
  }
  // A model setting left empty is refused by the service, and the chunk fails with its text.
  cfg.ASRApiModel = "";
  auto cues = run();
  ASSERT_FALSE(cues.ok());
  EXPECT_THAT(cues.error().message(), StartsWith("云端 ASR HTTP 400: "));
}

// The suffix "/audio/transcriptions" is appended unless the setting already ends in it. Nothing
// else is added: a bare host and port gives "/audio/transcriptions" without "/v1", as the second
// recorded path shows.
TEST_F(OpenAIASRTest, URLRule) {
  EXPECT_EQ(transcriptionURL("http://192.168.1.20:8000/v1"),
            "http://192.168.1.20:8000/v1/audio/transcriptions");
  EXPECT_EQ(transcriptionURL("http://h/v1/audio/transcriptions"),
            "http://h/v1/audio/transcriptions");

  cfg.ASRApiURL = service_->baseURL() + "/audio/transcriptions";
  ASSERT_TRUE(run().ok());
  cfg.ASRApiURL = fmt::format("http://127.0.0.1:{}", service_->port());
  ASSERT_TRUE(run().ok());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(reqs[1]["path"], "/audio/transcriptions");
}

// The message consists of the status and the reply body trimmed at both ends: "unauthorized\n"
// loses its line break and " busy " both spaces.
TEST_F(OpenAIASRTest, ErrorStatusGivesTheServiceText) {
  cfg.ASRApiKey = "sk-secret";
  service_->setControl(
      {{"asr_mode", "status"}, {"asr_status", 401}, {"asr_body", "unauthorized\n"}});
  auto cues = run();
  ASSERT_FALSE(cues.ok());
  EXPECT_EQ(cues.error().message(), "云端 ASR HTTP 401: unauthorized");

  service_->setControl({{"asr_mode", "status"}, {"asr_status", 503}, {"asr_body", " busy "}});
  cues = run();
  ASSERT_FALSE(cues.ok());
  EXPECT_EQ(cues.error().message(), "云端 ASR HTTP 503: busy");
}

TEST_F(OpenAIASRTest, ReplyShapes) {
  // A reply without segments counts as a chunk with no speech: success with an empty list, not an
  // error.
  service_->setControl({{"asr_mode", "no_segments"}});
  auto cues = run();
  ASSERT_TRUE(cues.ok()) << cues.error().message();
  EXPECT_TRUE(cues->empty());

  // Seconds are cut to whole milliseconds, not rounded: 1.2345 gives 1234 and 3.9999 gives 3999.
  // Trimming includes the wide spaces U+2003 and U+3000, so the second and third segments become
  // empty and are dropped, leaving two cues.
  service_->setControl({{"asr_reply",
                         {{"text", "x"},
                          {"segments",
                           {{{"start", 1.2345}, {"end", 3.9999}, {"text", " hello "}},
                            {{"start", 5}, {"end", 6}, {"text", "  "}},
                            {{"start", 7}, {"end", 8}, {"text", "\u3000\u3000"}},
                            {{"start", 9}, {"end", 10}, {"text", "\u2003Été\u3000"}}}}}}});
  cues = run();
  ASSERT_TRUE(cues.ok()) << cues.error().message();
  EXPECT_EQ(*cues, (std::vector<SubCue>{{1234, 3999, "hello", ""}, {9000, 10000, "Été", ""}}));

  service_->setControl({{"asr_mode", "malformed"}});
  cues = run();
  ASSERT_FALSE(cues.ok());
  EXPECT_THAT(cues.error().message(), HasSubstr("parse error"));
}

TEST_F(OpenAIASRTest, TransportAndFileErrors) {
  // An unreadable audio file must fail before anything is sent, which the empty request list
  // confirms.
  auto cues = runOpenAIASR({}, files_->sub("missing.wav"), 0, cfg);
  ASSERT_FALSE(cues.ok());
  EXPECT_THAT(cues.error().message(), StartsWith("open " + files_->sub("missing.wav")));
  EXPECT_TRUE(requests().empty());

  // Without an HTTP reply there is no status to report, so the error starts with the method and
  // URL instead.
  cfg.ASRApiURL = fmt::format("http://127.0.0.1:{}/v1", testing::freePort());
  cues = run();
  ASSERT_FALSE(cues.ok());
  EXPECT_THAT(cues.error().message(), StartsWith("POST http://127.0.0.1:"));

  cfg.ASRApiURL = service_->baseURL();
  // The service holds its reply for 20 seconds while the stop comes after about 300 ms, so the run
  // is cancelled in the middle of a request.
  service_->setControl({{"asr_mode", "stall"}, {"stall_seconds", 20}});
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  cues = run(0, stop.get_token());
  // Joined before the ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(cues.ok());
  EXPECT_EQ(cues.error().message(),
            "POST " + service_->baseURL() + "/audio/transcriptions: context canceled");
}

TEST(TranscriptionReply, Parsing) {
  auto ok = parseTranscriptionReply(
      R"({"Segments":[{"Start":0.5,"End":1,"Text":"a"},{"start":2,"end":2.0005,"text":"b"}]})",
      100);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Keys match in either letter case. The offset of 100 ms is added after conversion: 0.5 s gives
  // 500 + 100 = 600, while 2.0005 s is cut to 2000 and gives 2100. The second cue therefore has
  // zero length and is still kept.
  EXPECT_EQ(*ok, (std::vector<SubCue>{{600, 1100, "a", ""}, {2100, 2100, "b", ""}}));
  // A service that cuts a character: its bytes are dropped, a segment of nothing else skipped.
  auto broken = parseTranscriptionReply(
      "{\"segments\":[{\"start\":0,\"end\":1,\"text\":\"\x81\xe4\xb8\x96\xe7\x95\x8c\xe3\"},"
      "{\"start\":1,\"end\":2,\"text\":\" \xe3\x81 \"}],\"text\":\"\xe3\"}",
      0);
  ASSERT_TRUE(broken.ok()) << broken.error().message();
  // In the first text a stray continuation byte and a lone lead byte surround two whole
  // characters, which survive. The second holds only two bytes of a three-byte character between
  // spaces, so nothing remains.
  EXPECT_EQ(*broken, (std::vector<SubCue>{{0, 1000, "世界", ""}}));
  auto empty = parseTranscriptionReply(R"({"segments":null,"text":"t"})", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Covers empty and non-JSON input, a top level that is not an object, segments that are not an
  // array of objects, and fields of the wrong type. The last entry shows that a text of the wrong
  // type is refused even when there are no segments.
  for (const char* bad : {"", "<html>", "[]", R"({"segments":{}})", R"({"segments":[1]})",
                          R"({"segments":[{"start":"0","end":1,"text":"a"}]})",
                          R"({"segments":[{"start":0,"end":1,"text":["a"]}]})", R"({"text":5})"}) {
    EXPECT_FALSE(parseTranscriptionReply(bad, 0).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelloma
