/*
 * Sends one audio file to a speech-recognition service and turns the reply into cues on the
 * video's time line. The upload reads the file into memory, builds a multipart request and hands a
 * reply with a status below 300 to the parser, which needs no network and can be called alone.
 * Failures travel back as error results, and one badly typed segment discards the whole reply
 * rather than leaving a gap in the cues.
 */
#include "subtitles/openai_asr.h"

#include <fmt/format.h>

#include "net/http_client.h"
#include "platform/file_io.h"
#include "util/json.h"
#include "util/outside_text.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";

Error typeError(const std::string& what) {
  return Error("json: cannot decode transcription reply: " + what);
}

// Seconds to whole milliseconds, truncated; absurd values are clamped instead of overflowing.
int64_t secondsToMs(double seconds) {
  double ms = seconds * 1000;
  // Written as a negation so that NaN, for which every comparison is false, also ends here;
  // converting NaN to an integer is undefined. An ordinary value such as 1.2345 seconds passes
  // both limits and gives 1234.
  if (!(ms > -1e15)) return -1000000000000000;
  if (ms > 1e15) return 1000000000000000;
  return static_cast<int64_t>(ms);
}

}  // namespace

std::string transcriptionURL(const std::string& base) {
  if (endsWith(base, kTranscriptionsPath)) return base;
  return base + std::string(kTranscriptionsPath);
}

Result<std::vector<SubCue>> parseTranscriptionReply(const std::string& body, int64_t chunkStartMs) {
  auto doc = parseOutsideJSON(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return typeError("not an object");
  std::string whole;
  // Decoded only as a check on the reply's shape: the cues come from the segments alone.
  if (!readMember(*doc, "text", whole)) return typeError("\"text\" is not text");
  std::vector<SubCue> cues;
  const json* segments = findMember(*doc, "segments");
  if (segments == nullptr || segments->is_null()) return cues;
  if (!segments->is_array()) return typeError("\"segments\" is not a list");
  for (const auto& seg : *segments) {
    if (seg.is_null()) continue;
    if (!seg.is_object()) return typeError("a segment is not an object");
    double start = 0, end = 0;
    std::string text;
    if (!readMember(seg, "start", start) || !readMember(seg, "end", end) ||
        !readMember(seg, "text", text)) {
      return typeError("bad segment");
    }
    // Blankness is tested after the times are decoded, so a blank segment with a mistyped time
    // still fails the reply.
    std::string t(trimUnicodeSpace(text));
    if (t.empty()) continue;
    SubCue cue;
    // Segment times count from the start of the uploaded chunk: with chunkStartMs 60000, a start
    // of 1.5 becomes 61500.
    cue.StartMs = chunkStartMs + secondsToMs(start);
    cue.EndMs = chunkStartMs + secondsToMs(end);
    cue.Text = std::move(t);
    cues.push_back(std::move(cue));
  }
  return cues;
}

Result<std::vector<SubCue>> runOpenAIASR(std::stop_token stop, const std::string& wavPath,
                                         int64_t chunkStartMs, const SubtitleConfig& settings) {
  auto audio = readFile(wavPath);
  if (!audio) return audio.error();

  HttpClientRequest req;
  req.method = "POST";
  req.url = transcriptionURL(settings.ASRApiURL);
  // The bytes are moved into the form to spare a copy of the recording, so audio must not be read
  // after this.
  req.form.push_back({"file", std::move(*audio), "audio.wav", ""});
  req.form.push_back({"model", settings.ASRApiModel, "", ""});
  req.form.push_back({"response_format", "verbose_json", "", ""});
  if (!settings.SourceLang.empty() && settings.SourceLang != "auto") {
    req.form.push_back({"language", settings.SourceLang, "", ""});
  }
  if (!settings.ASRApiKey.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + settings.ASRApiKey);
  }
  req.timeout = kASRRequestTimeout;

  auto resp = httpDo(req, stop);
  if (!resp) return resp.error();
  if (resp->status >= 300) {
    return Error(fmt::format("云端 ASR HTTP {}: {}", resp->status, trimUnicodeSpace(resp->body)));
  }
  return parseTranscriptionReply(resp->body, chunkStartMs);
}

}  // namespace kelloma
