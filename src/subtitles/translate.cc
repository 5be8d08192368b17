/*
 * Translates subtitle cues through a chat service in numbered batches and puts the answers back by
 * number. The output starts as a copy of the source text and slots are overwritten only by
 * accepted, non-refused lines, so any failure leaves readable subtitles instead of gaps. Each
 * batch becomes a prompt, one HTTP request and a parsed reply; a reply with too few numbered lines
 * makes the batch split and go again. Batches run strictly in order because the context of each
 * one quotes the results of those before it.
 */
#include "subtitles/translate.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "net/http_client.h"
#include "util/json.h"
#include "util/outside_text.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma {

// The reply is matched to cues purely by these line numbers, so the numbering demand has to stay
// in step with numberedLineRe and buildTranslatePrompt.
const char* const kTranslateSystemPrompt =
    "You are a professional subtitle translator for movies and personal videos. Faithfully "
    "translate spoken dialogue into natural colloquial target language without censoring, "
    "omitting, or adding commentary. Follow the exact [N] line numbering.";

namespace {

// Group 1 holds a bracketed number, group 2 a bare one and group 3 the text. For "[3] Hello" group
// 1 is "3"; for "3. Hello" group 2 is. "3 people" does not match, since a bare number needs a mark
// after it. The pattern is compiled once, on first use.
const RE2& numberedLineRe() {
  static const RE2 re(R"(^\s*(?:\[(\d+)\]|(\d+)[\.\)\]:：])\s*(.+)$)");
  return re;
}

// (?s) lets the dot cross line breaks, and the non-greedy match ends at the first closing tag, so
// an answer standing between two blocks survives.
const RE2& thinkBlockRe() {
  static const RE2 re(R"((?s)<think>.*?</think>)");
  return re;
}

// Entries must be lower case, because isRefusalText searches for them in case-folded text.
constexpr const char* kRefusalPhrases[] = {"i cannot", "i can't", "as an ai", "inappropriate",
                                           "sorry, i", "抱歉",    "无法翻译", "不能翻译",
                                           "色情",     "不适宜",  "违反政策"};

// A cue with a line break would spread over two prompt lines, the second without a number; "a\nb"
// becomes "a b".
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The first choice's message content; nothing when the body is no chat reply or has no choice.
std::optional<std::string> firstChoiceContent(const std::string& body) {
  auto doc = parseOutsideJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json* choices = findMember(*doc, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  // One entry that is neither an object nor null invalidates the whole reply, even though just the
  // first choice is used.
  for (const auto& choice : *choices) {
    if (!choice.is_null() && !choice.is_object()) return std::nullopt;
  }
  const json& first = (*choices)[0];
  // A missing or null message gives empty content, not a decoding failure; the parser then finds
  // no lines and does not accept the reply.
  std::string content;
  const json* message = findMember(first, "message");
  if (message != nullptr && !message->is_null()) {
    if (!message->is_object() || !readMember(*message, "content", content)) return std::nullopt;
  }
  return content;
}

}  // namespace

std::string buildTranslatePrompt(const std::string& sourceLang, const std::string& targetLang,
                                 std::span<const SubCue> cues,
                                 const std::vector<std::string>& contextLines) {
  std::string prompt;
  if (!contextLines.empty()) {
    prompt += "Previous lines (context only, do not output):\n";
    for (const auto& line : contextLines) prompt += line + "\n";
    prompt += "\n";
  }
  prompt += fmt::format(
      "Translate the following {} subtitle lines from {} into natural, idiomatic {}. Keep exact "
      "line numbers [1]..[{}]. Output ONLY the translated numbered lines, no notes:\n",
      cues.size(), sourceLang, targetLang, cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    // Numbers restart at 1 in every batch, so number j + 1 in the reply belongs to slot j of that
    // batch.
    prompt += fmt::format("[{}] {}\n", i + 1, oneLine(cues[i].Text));
  }
  return prompt;
}

std::string chatCompletionsURL(const std::string& endpoint) {
  std::string url = endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!endsWith(url, "/chat/completions")) url += "/chat/completions";
  return url;
}

TranslateChatResult parseTranslateReply(const std::string& body, size_t n) {
  TranslateChatResult result;
  auto content = firstChoiceContent(body);
  if (!content) return result;
  // Reasoning goes before the text is split into lines, since numbered drafts inside it would
  // otherwise be collected as translations.
  RE2::GlobalReplace(&*content, thinkBlockRe(), "");
  for (const auto& line : splitString(*content, '\n')) {
    re2::StringPiece bracketed, bare, text;
    if (!RE2::FullMatch(line, numberedLineRe(), &bracketed, &bare, &text)) continue;
    // One group of the two takes part in a match, and the other is left empty.
    std::string_view digits = bracketed.empty()
                                  ? std::string_view(bare.data(), bare.size())
                                  : std::string_view(bracketed.data(), bracketed.size());
    int number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number too large for int is reported through ec and its line skipped, not wrapped into a
    // valid index.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (number < 1 || static_cast<size_t>(number) > n) continue;
    result.Lines[number] = trimUnicodeSpace(std::string_view(text.data(), text.size()));
  }
  // More than half must be there: 11 of 20 lines, 3 of 5, 1 of 1. Since the threshold is at least
  // 1, an empty reply is never accepted.
  result.Accepted = result.Lines.size() >= n / 2 + 1;
  return result;
}

bool isRefusalText(const std::string& text) {
  std::string t = foldCase(trimUnicodeSpace(text));
  // Blank counts as a refusal so that the caller keeps the source text instead of showing an empty
  // subtitle.
  if (t.empty()) return true;
  for (const char* phrase : kRefusalPhrases) {
    if (t.find(phrase) != std::string::npos) return true;
  }
  return false;
}

TranslateChatResult callTranslateChat(std::stop_token stop, const std::string& endpoint,
                                      const std::string& key, const std::string& model,
                                      const std::string& sourceLang, const std::string& targetLang,
                                      std::span<const SubCue> cues,
                                      const std::vector<std::string>& contextLines,
                                      std::chrono::milliseconds timeout) {
  json body = {
      {"chat_template_kwargs", {{"enable_thinking", false}}},
      {"messages",
       json::array({{{"content", kTranslateSystemPrompt}, {"role", "system"}},
                    {{"content", buildTranslatePrompt(sourceLang, targetLang, cues, contextLines)},
                     {"role", "user"}}})},
      {"model", model},
      {"temperature", 0.2},
  };
  HttpClientRequest req;
  req.method = "POST";
  req.url = chatCompletionsURL(endpoint);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.body = encodeJSON(body);
  req.timeout = timeout;
  auto resp = httpDo(req, stop);
  if (!resp || resp->status >= 300) return {};
  return parseTranslateReply(resp->body, cues.size());
}

// Writes through the span in batch.Out, so the results land in the caller's strings although batch
// is const. If every reply is unusable, 20 lines go out as 1 request of 20, 2 of 10, 4 of 5 and 8
// of 2 or 3, 15 in all. A stop request is noticed before each of them.
void translateBatchWithRetry(std::stop_token stop, const std::string& endpoint,
                             const std::string& key, const std::string& model,
                             const TranslateBatch& batch) {
  size_t n = batch.Cues.size();
  if (n == 0 || stop.stop_requested()) return;
  auto reply = callTranslateChat(stop, endpoint, key, model, batch.SourceLang, batch.TargetLang,
                                 batch.Cues, batch.ContextLines);
  if (reply.Accepted) {
    for (size_t j = 0; j < n; ++j) {
      auto it = reply.Lines.find(static_cast<int>(j + 1));
      // A line missing from an accepted reply is not asked for again; its slot keeps the text it
      // had.
      if (it != reply.Lines.end() && !isRefusalText(it->second)) batch.Out[j] = it->second;
    }
    return;
  }
  if (n < kTranslateMinSplit) return;
  size_t h = n / 2;
  // The second half takes the odd line: 5 cues split into 2 and 3, without gap or overlap.
  for (auto [from, count] : {std::pair{size_t{0}, h}, std::pair{h, n - h}}) {
    TranslateBatch half = batch;
    half.Cues = batch.Cues.subspan(from, count);
    half.Out = batch.Out.subspan(from, count);
    translateBatchWithRetry(stop, endpoint, key, model, half);
  }
}

std::vector<std::string> translateCuesOpenAI(std::stop_token stop, const std::string& endpoint,
                                             const std::string& key, const std::string& model,
                                             const std::string& sourceLang,
                                             const std::string& targetLang,
                                             const std::vector<SubCue>& cues) {
  std::vector<std::string> out;
  out.reserve(cues.size());
  // Seeds every slot with its source text. The vector must not grow after this, because the
  // batches hold spans into it.
  for (const auto& c : cues) out.push_back(c.Text);
  for (size_t i = 0; i < cues.size() && !stop.stop_requested(); i += kTranslateBatchSize) {
    TranslateBatch batch;
    batch.SourceLang = sourceLang;
    batch.TargetLang = targetLang;
    // The test keeps the unsigned subtraction from wrapping at i = 0, where there is no context.
    // At i = 20 the lines are cues 16 to 19, with out[k] already final because earlier batches
    // have finished.
    for (size_t k = i >= kTranslateContextLines ? i - kTranslateContextLines : 0; k < i; ++k) {
      batch.ContextLines.push_back(fmt::format("- {} => {}", cues[k].Text, out[k]));
    }
    // The last batch may be short: 45 cues go out as 20, 20 and 5.
    size_t count = std::min(kTranslateBatchSize, cues.size() - i);
    batch.Cues = std::span<const SubCue>(cues).subspan(i, count);
    batch.Out = std::span<std::string>(out).subspan(i, count);
    translateBatchWithRetry(stop, endpoint, key, model, batch);
  }
  return out;
}

}  // namespace kelloma
