// Translation of recognised lines through an OpenAI-compatible chat service (a remote one, or the
// local translation server): numbered batches with a few earlier lines as context, replies mapped
// back by number, unusable batches halved and retried, refusals ignored.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "subtitles/sub_cue.h"

namespace kelloma {

inline constexpr size_t kTranslateBatchSize = 20;
inline constexpr size_t kTranslateContextLines = 4;
inline constexpr size_t kTranslateMinSplit = 5;  // smaller failed batches are not halved
inline constexpr std::chrono::seconds kTranslateRequestTimeout{120};
inline constexpr const char* kLocalModelName = "local";  // the model name the local server gets

// The system prompt of every translation request.
extern const char* const kTranslateSystemPrompt;

// One batch of cues to translate, with the output slots its cues write into.
struct TranslateBatch {
  std::string SourceLang;
  std::string TargetLang;
  std::span<const SubCue> Cues;
  std::vector<std::string> ContextLines;  // "- source => translation" of earlier cues
  std::span<std::string> Out;             // one slot per cue
};

struct TranslateChatResult {
  std::map<int, std::string> Lines;  // line number (from 1) → translated text
  bool Accepted = false;
};

// The user prompt for cues with the given context lines.
std::string buildTranslatePrompt(const std::string& sourceLang, const std::string& targetLang,
                                 std::span<const SubCue> cues,
                                 const std::vector<std::string>& contextLines);

// The chat URL of a base URL: trailing "/" removed, then "/chat/completions" unless it already
// ends so.
std::string chatCompletionsURL(const std::string& endpoint);

// Reads a chat reply body for a batch of n lines: reasoning blocks dropped, numbered lines
// ("[3] x", "3. x", "3) x", "3] x", "3: x", "3：x") from 1 to n collected (a later line with the
// same number wins). Accepted when at least n/2+1 distinct numbers were found. A body that is no
// chat reply, or has no choices, gives nothing, not accepted.
TranslateChatResult parseTranslateReply(const std::string& body, size_t n);

// True when a translated line is empty or reads as a refusal to translate.
bool isRefusalText(const std::string& text);

// One chat request for cues. Any failure (transport, status of 300 or more, a reply that does
// not decode) gives nothing, not accepted; nothing is logged. key may be empty (then no
// Authorization header is sent).
TranslateChatResult callTranslateChat(std::stop_token stop, const std::string& endpoint,
                                      const std::string& key, const std::string& model,
                                      const std::string& sourceLang, const std::string& targetLang,
                                      std::span<const SubCue> cues,
                                      const std::vector<std::string>& contextLines,
                                      std::chrono::milliseconds timeout = kTranslateRequestTimeout);

// Translates one batch into its output slots. An accepted reply fills the slots of the lines it
// numbered (refusals excepted); an unusable reply of a batch of kTranslateMinSplit lines or more
// halves it and tries each half with the same context; smaller ones keep their present text.
void translateBatchWithRetry(std::stop_token stop, const std::string& endpoint,
                             const std::string& key, const std::string& model,
                             const TranslateBatch& batch);

// The translation of every cue, in order: batches of kTranslateBatchSize with the previous
// kTranslateContextLines cues as context, sent one after the other. Lines that stay untranslated,
// and all lines of batches skipped because stop fired, keep their source text.
std::vector<std::string> translateCuesOpenAI(std::stop_token stop, const std::string& endpoint,
                                             const std::string& key, const std::string& model,
                                             const std::string& sourceLang,
                                             const std::string& targetLang,
                                             const std::vector<SubCue>& cues);

}  // namespace kelloma
