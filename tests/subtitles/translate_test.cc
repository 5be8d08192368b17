#include "subtitles/translate.h"

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_engines.h"
#include "support/http_client.h"
#include "util/json.h"

namespace kelloma {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAIServer;

// A chat reply body whose first choice says content.
std::string chatBody(const std::string& content) {
  return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("[{}] line {}\n", i, i);
  return s;
}

// Lines from to to as numbered() writes them, by number.
std::map<int, std::string> lines(int from, int to) {
  std::map<int, std::string> out;
  for (int i = from; i <= to; ++i) out[i] = fmt::format("line {}", i);
  return out;
}

std::vector<SubCue> makeCues(int n) {
  std::vector<SubCue> cues;
  for (int i = 0; i < n; ++i)
    cues.push_back({i * 1000, i * 1000 + 900, fmt::format("src{}", i), ""});
  return cues;
}

TEST(TranslateReply, Parsing) {
  struct Case {
    std::string name, body;
    size_t n;
    std::map<int, std::string> want;
    bool accepted;
  } cases[] = {
      {"all twenty", chatBody(numbered(1, 20)), 20, lines(1, 20), true},
      {"ten of twenty", chatBody(numbered(1, 10)), 20, lines(1, 10), false},
      {"six of ten", chatBody(numbered(1, 6)), 10, lines(1, 6), true},
      {"five of ten", chatBody(numbered(1, 5)), 10, lines(1, 5), false},
      {"styles",
       chatBody("3. Good morning\n【4】Good night\n2：おはよう\n1) one\n5] five\n6: six\n"),
       6,
       {{1, "one"}, {2, "おはよう"}, {3, "Good morning"}, {5, "five"}, {6, "six"}},
       true},
      {"out of range and junk",
       chatBody("[0] x\n[21] y\nnotes\n[2]\n[99999999999999999999] z"),
       20,
       {},
       false},
      {"later line wins, blanks trimmed",
       chatBody("  [1]   first  \r\n[1] second\n[2] two"),
       3,
       {{1, "second"}, {2, "two"}},
       true},
      {"Unicode blanks trimmed",
       chatBody("[1]\u3000早上好\u3000\n[2] Été\u00a0\n[3]\u3000\u3000"),
       3,
       {{1, "早上好"}, {2, "Été"}, {3, ""}},
       true},
      {"reasoning block dropped",
       chatBody("<think>\n[1] wrong\n[2] wrong\n</think>\n[1] right\n[2] also"),
       2,
       {{1, "right"}, {2, "also"}},
       true},
      {"invalid UTF-8 dropped, the rest kept",
       // Written by hand: the JSON library refuses to write such bytes.
       "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":"
       "\"[1] \xe6\x97\xa9\xe4\xb8\x8a\xe5\xa5\xbd\xe5\\n[2] \x80ok\"}}]}",
       2,
       {{1, "早上好"}, {2, "ok"}},
       true},
      {"not json", "oops", 2, {}, false},
      {"no choices", R"({"choices":[]})", 2, {}, false},
      {"choices of the wrong type", R"({"choices":{"message":{}}})", 1, {}, false},
      {"content of the wrong type", R"({"choices":[{"message":{"content":5}}]})", 1, {}, false},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", 1, {}, false},
  };
  for (const auto& c : cases) {
    auto r = parseTranslateReply(c.body, c.n);
    EXPECT_EQ(r.Accepted, c.accepted) << c.name;
    EXPECT_EQ(r.Lines, c.want) << c.name;
  }
}

TEST(TranslateReply, Refusals) {
  for (const char* refusal :
       {"", "   ", "\u3000\u3000", "\u00a0\u2003", "I cannot translate this.", "I CAN'T do that",
        "As an AI model", "inappropriate", "Sorry, I won't", "抱歉，我无法翻译这句", "无法翻译",
        "不能翻译", "色情内容", "不适宜", "违反政策"}) {
    EXPECT_TRUE(isRefusalText(refusal)) << refusal;
  }
  for (const char* fine : {"早上好", "I can translate", "Sorry about that", "x"}) {
    EXPECT_FALSE(isRefusalText(fine)) << fine;
  }
}

TEST(TranslatePrompt, Building) {
  std::vector<SubCue> cues = {{0, 1, "おはよう", ""}, {1, 2, "二行\n目", ""}};
  EXPECT_EQ(buildTranslatePrompt("ja", "zh-CN", cues, {}),
            "Translate the following 2 subtitle lines from ja into natural, idiomatic zh-CN. Keep "
            "exact line numbers [1]..[2]. Output ONLY the translated numbered lines, no notes:\n"
            "[1] おはよう\n[2] 二行 目\n");
  EXPECT_EQ(buildTranslatePrompt("en", "de", {cues.data(), 1}, {"- a => A", "- b => b"}),
            "Previous lines (context only, do not output):\n- a => A\n- b => b\n\n"
            "Translate the following 1 subtitle lines from en into natural, idiomatic de. Keep "
            "exact line numbers [1]..[1]. Output ONLY the translated numbered lines, no notes:\n"
            "[1] おはよう\n");
}

TEST(TranslatePrompt, ChatURL) {
  EXPECT_EQ(chatCompletionsURL("https://api.example.com/v1/"),
            "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(chatCompletionsURL("http://h/v1//"), "http://h/v1/chat/completions");
  EXPECT_EQ(chatCompletionsURL("http://h/v1/chat/completions/"), "http://h/v1/chat/completions");
}

// Translation against the OpenAI-compatible stand-in, one per suite.
class TranslateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeOpenAIServer(); }
  static void TearDownTestSuite() { delete service_; }

  TranslateTest() {
    service_->setControl(json::object());
    seen_ = service_->requests().size();
  }

  std::vector<json> requests() {
    auto all = service_->requests();
    return std::vector<json>(all.begin() + static_cast<long>(seen_), all.end());
  }
  // The user prompts of the requests made since the test began.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      out.push_back(json::parse(r["body"].get<std::string>())["messages"][1]["content"]);
    }
    return out;
  }
  std::vector<std::string> translate(const std::vector<SubCue>& cues, const std::string& key = "",
                                     std::stop_token stop = {}) {
    return translateCuesOpenAI(stop, service_->baseURL() + "/", key, "gpt-test", "ja", "zh-CN",
                               cues);
  }
  static std::vector<std::string> translated(const std::vector<SubCue>& cues) {
    std::vector<std::string> out;
    for (const auto& c : cues) out.push_back("zh-CN: " + c.Text);
    return out;
  }

  static FakeOpenAIServer* service_;
  size_t seen_ = 0;
};

FakeOpenAIServer* TranslateTest::service_ = nullptr;

TEST_F(TranslateTest, RequestAsTheServiceReceivesIt) {
  auto cues = makeCues(2);
  auto r = callTranslateChat({}, service_->baseURL() + "/", "sk-chat", "gpt-test", "ja", "zh-CN",
                             cues, {"- a => b"});
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.Lines, (std::map<int, std::string>{{1, "zh-CN: src0"}, {2, "zh-CN: src1"}}));

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  std::map<std::string, std::string> headers;
  for (const auto& h : reqs[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Authorization"], "Bearer sk-chat");
  EXPECT_EQ(headers["Content-Type"], "application/json");
  std::string want =
      std::string(R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":")") +
      kTranslateSystemPrompt + R"(","role":"system"},{"content":)" +
      json(buildTranslatePrompt("ja", "zh-CN", cues, {"- a => b"})).dump() +
      R"(,"role":"user"}],"model":"gpt-test","temperature":0.2})";
  EXPECT_EQ(reqs[0]["body"], want);
}

// Languages are the settings' values as they stand: blanks and dots included.
TEST_F(TranslateTest, LanguagesWithBlanksAndDotsAreTranslated) {
  auto cues = makeCues(3);
  for (const std::string target : {"Traditional Chinese", "zh.CN", "简体中文"}) {
    auto out = translateCuesOpenAI({}, service_->baseURL(), "", "gpt-test", "Brazilian Portuguese",
                                   target, cues);
    EXPECT_EQ(out,
              (std::vector<std::string>{target + ": src0", target + ": src1", target + ": src2"}));
  }
}

// The stand-in refuses what the service refuses, and what this system's translator never sends.
TEST_F(TranslateTest, StandInRefusesMalformedChatRequests) {
  std::string user = buildTranslatePrompt("ja", "zh-CN", makeCues(1), {});
  json good{{"messages",
             {{{"content", kTranslateSystemPrompt}, {"role", "system"}},
              {{"content", user}, {"role", "user"}}}},
            {"model", "gpt-test"},
            {"temperature", 0.2}};
  auto with = [&](const std::function<void(json&)>& change) {
    json j = good;
    change(j);
    return j.dump();
  };
  struct Case {
    std::string name, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"as sent", good.dump(), 200},
      {"not json", "{\"messages\": [", 400},
      {"not an object", "[1]", 400},
      {"no model", with([](json& j) { j.erase("model"); }), 400},
      {"empty model", with([](json& j) { j["model"] = ""; }), 400},
      {"no messages", with([](json& j) { j.erase("messages"); }), 400},
      {"user only", with([](json& j) { j["messages"].erase(0); }), 400},
      {"other system prompt",
       with([](json& j) { j["messages"][0]["content"] = "You are a helpful assistant."; }), 400},
      {"unknown role", with([](json& j) { j["messages"][1]["role"] = "narrator"; }), 400},
      {"content not text", with([](json& j) { j["messages"][1]["content"] = 5; }), 400},
      {"temperature too high", with([](json& j) { j["temperature"] = 3; }), 400},
      {"temperature as text", with([](json& j) { j["temperature"] = "0.2"; }), 400},
  };
  for (const Case& c : cases) {
    auto r = testing::httpRequest(service_->port(), "POST", "/v1/chat/completions", c.body,
                                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

TEST_F(TranslateTest, ChunkInBatchesWithContext) {
  auto cues = makeCues(45);
  EXPECT_EQ(translate(cues), translated(cues));
  auto p = prompts();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_THAT(p[0], ::testing::StartsWith("Translate the following 20 subtitle lines"));
  EXPECT_THAT(p[1], ::testing::StartsWith("Previous lines (context only, do not output):\n"
                                          "- src16 => zh-CN: src16\n- src17 => zh-CN: src17\n"
                                          "- src18 => zh-CN: src18\n- src19 => zh-CN: src19\n\n"
                                          "Translate the following 20 subtitle lines"));
  EXPECT_THAT(p[1], ::testing::HasSubstr("[1] src20\n"));
  EXPECT_THAT(p[2], ::testing::HasSubstr("- src39 => zh-CN: src39\n\nTranslate the following 5"));
  // Without a key no Authorization header is sent.
  for (const auto& r : requests()) {
    for (const auto& h : r["headers"]) EXPECT_NE(h[0], "Authorization");
  }
}

TEST_F(TranslateTest, UnusableBatchesAreHalvedUntilSmall) {
  // Every reply answers only half of its lines: never enough, so 20 → 10 → 5 → 2 + 3.
  service_->setControl({{"chat_half", true}});
  auto cues = makeCues(20);
  auto out = translate(cues);
  for (size_t i = 0; i < cues.size(); ++i) EXPECT_EQ(out[i], cues[i].Text);
  std::vector<int> sizes;
  for (const auto& p : prompts()) {
    int n = 0;
    ASSERT_EQ(std::sscanf(p.c_str(), "Translate the following %d", &n), 1) << p;
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<int>{20, 10, 5, 2, 3, 5, 2, 3, 10, 5, 2, 3, 5, 2, 3}));
}

TEST_F(TranslateTest, HalvesAreAcceptedOnTheirOwn) {
  // At most 10 lines per reply: the batch of 20 fails, its halves of 10 succeed, with the same
  // context as the whole batch.
  service_->setControl({{"chat_max_lines", 10}});
  auto cues = makeCues(30);
  EXPECT_EQ(translate(cues), translated(cues));
  auto p = prompts();
  ASSERT_EQ(p.size(), 4u);  // 20 (refused), 10, 10, then the last 10 at once
  EXPECT_THAT(p[1], ::testing::StartsWith("Translate the following 10"));
  EXPECT_THAT(p[2], ::testing::HasSubstr("[1] src10\n"));
  EXPECT_THAT(p[3], ::testing::HasSubstr("- src19 => zh-CN: src19\n"));
}

TEST_F(TranslateTest, RefusedAndEmptyLinesKeepTheirSource) {
  service_->setControl({{"chat_refuse_lines", {2}},
                        {"chat_empty_lines", {3}},
                        {"chat_think", true},
                        {"chat_style", "fullwidth"}});
  auto cues = makeCues(4);
  EXPECT_EQ(translate(cues),
            (std::vector<std::string>{"zh-CN: src0", "src1", "src2", "zh-CN: src3"}));
}

TEST_F(TranslateTest, FailuresKeepTheSourceText) {
  auto cues = makeCues(4);
  for (const char* mode : {"fail", "malformed", "empty_choices"}) {
    service_->setControl({{"chat_mode", mode}});
    size_t before = requests().size();
    EXPECT_EQ(translate(cues), (std::vector<std::string>{"src0", "src1", "src2", "src3"})) << mode;
    EXPECT_EQ(requests().size(), before + 1) << mode << ": a batch of 4 is not retried";
  }

  // An unreachable service.
  auto out = translateCuesOpenAI({}, fmt::format("http://127.0.0.1:{}/v1", testing::freePort()), "",
                                 "m", "ja", "zh-CN", cues);
  EXPECT_EQ(out[0], "src0");
}

TEST_F(TranslateTest, StalledRequestTimesOut) {
  service_->setControl({{"chat_mode", "stall"}, {"stall_seconds", 20}});
  auto started = std::chrono::steady_clock::now();
  auto r =
      callTranslateChat({}, service_->baseURL(), "", "m", "ja", "zh-CN", makeCues(2), {}, 300ms);
  EXPECT_FALSE(r.Accepted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(TranslateTest, CancellationSkipsTheRemainingBatches) {
  std::stop_source stop;
  stop.request_stop();
  auto cues = makeCues(25);
  auto out = translate(cues, "", stop.get_token());
  for (size_t i = 0; i < cues.size(); ++i) EXPECT_EQ(out[i], cues[i].Text);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace kelloma
