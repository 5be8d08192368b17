#include "subtitles/whisper_cpp.h"

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/process_runner.h"
#include "subtitles/engine_process.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

constexpr size_t kOutputTailBytes = 280;

Error typeError(const std::string& what) {
  return Error("json: cannot decode whisper output: " + what);
}

bool isIntegerOrNull(const json* j) {
  return j == nullptr || j->is_null() || j->is_number_integer();
}

// The token list is read with the file but unused; it still has to have the right shape.
bool tokensWellFormed(const json* tokens) {
  if (tokens == nullptr || tokens->is_null()) return true;
  if (!tokens->is_array()) return false;
  for (const auto& tok : *tokens) {
    if (tok.is_null()) continue;
    if (!tok.is_object()) return false;
    const json* text = findMember(tok, "text");
    const json* p = findMember(tok, "p");
    if (text && !text->is_null() && !text->is_string()) return false;
    if (p && !p->is_null() && !p->is_number()) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> whisperArgs(const std::string& model, const std::string& wavPath,
                                     const std::string& outBase, const std::string& language,
                                     const std::string& vadModel) {
  std::vector<std::string> args = {"-m",  model,   "-f",   wavPath,
                                   "-mc", "0",     "-sns", "-ojf",
                                   "-of", outBase, "-l",   language.empty() ? "auto" : language};
  if (!vadModel.empty()) {
    args.insert(args.end(), {"--vad", "--vad-model", vadModel, "--vad-threshold", "0.35",
                             "--vad-min-silence-duration-ms", "600", "--vad-speech-pad-ms", "300",
                             "--vad-max-speech-duration-s", "25"});
  }
  return args;
}

Result<std::vector<SubCue>> parseWhisperJSON(const std::string& text, int64_t chunkStartMs) {
  auto doc = parseFirstJSONValue(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return typeError("not an object");
  std::vector<SubCue> cues;
  const json* segments = findMember(*doc, "transcription");
  if (segments == nullptr || segments->is_null()) return cues;
  if (!segments->is_array()) return typeError("\"transcription\" is not a list");
  for (const auto& seg : *segments) {
    if (seg.is_null()) continue;
    if (!seg.is_object()) return typeError("a segment is not an object");
    int64_t from = 0, to = 0;
    const json* offsets = findMember(seg, "offsets");
    if (offsets != nullptr && !offsets->is_null()) {
      if (!offsets->is_object() || !isIntegerOrNull(findMember(*offsets, "from")) ||
          !isIntegerOrNull(findMember(*offsets, "to")) || !readMember(*offsets, "from", from) ||
          !readMember(*offsets, "to", to)) {
        return typeError("bad segment \"offsets\"");
      }
    }
    std::string segText;
    if (!readMember(seg, "text", segText)) return typeError("segment \"text\" is not text");
    if (!tokensWellFormed(findMember(seg, "tokens"))) return typeError("bad segment \"tokens\"");
    std::string t(trimUnicodeSpace(segText));
    if (t.empty()) continue;
    SubCue cue;
    cue.StartMs = chunkStartMs + from;
    cue.EndMs = to > from ? chunkStartMs + to : cue.StartMs + 1000;
    cue.Text = std::move(t);
    cues.push_back(std::move(cue));
  }
  return cues;
}

Result<std::vector<SubCue>> runWhisperCPP(const WhisperPaths& paths, std::stop_token stop,
                                          const std::string& wavPath, const std::string& workDir,
                                          int chunkIndex, int64_t chunkStartMs,
                                          const std::string& language) {
  // The program runs in its own folder: every path it is given must be absolute.
  const std::string& program = paths.program;
  std::string model = absolutePath(paths.model);
  std::string vadModel = absolutePath(paths.vadModel);
  std::string outBase = absolutePath(joinPath(workDir, fmt::format("out_{}", chunkIndex)));

  ProcessSpec spec = engineProcessSpec(
      program, whisperArgs(model, absolutePath(wavPath), outBase, language, vadModel));
  spec.capture = OutputCapture::kCombined;

  auto run = runProcess(spec, std::chrono::milliseconds(0), stop);
  if (!run || !run->success()) {
    std::string processError = run ? run->describe() : run.error().message();
    std::string output(run ? trimUnicodeSpace(run->output) : "");
    if (output.size() > kOutputTailBytes) output = output.substr(output.size() - kOutputTailBytes);
    return Error(fmt::format("whisper.cpp 失败: {} ({})", processError, output));
  }

  auto text = readFile(outBase + ".json");
  if (!text) return Error("读取 whisper 输出失败: " + text.error().message());
  return parseWhisperJSON(*text, chunkStartMs);
}

}  // namespace kelloma
