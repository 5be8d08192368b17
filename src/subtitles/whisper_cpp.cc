/*
 * Runs the whisper.cpp command line program on one audio chunk and turns its JSON output into cues
 * timed against the whole video. The language check and the argument list come before the run, the
 * parser after it. The result travels through a file whose base name is handed to the program,
 * while the captured console output serves error messages alone. A run can therefore fail in three
 * ways: the program does not succeed, its file cannot be read, or the JSON has the wrong shape.
 */
#include "subtitles/whisper_cpp.h"

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/process_runner.h"
#include "subtitles/engine_process.h"
#include "util/json.h"
#include "util/outside_text.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Counts bytes, not characters, and applies when the program itself fails; whisperReason has its
// own limit.
constexpr size_t kOutputTailBytes = 280;

// The languages whisper.cpp's recognizer knows, by code and by English name, in its own order.
// The list is fixed in its releases; "auto" is handled apart.
struct WhisperLanguage {
  std::string_view code, name;
};
constexpr WhisperLanguage kWhisperLanguages[] = {
    {"en", "english"},        {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},
    {"ru", "russian"},        {"ko", "korean"},      {"fr", "french"},        {"ja", "japanese"},
    {"pt", "portuguese"},     {"tr", "turkish"},     {"pl", "polish"},        {"ca", "catalan"},
    {"nl", "dutch"},          {"ar", "arabic"},      {"sv", "swedish"},       {"it", "italian"},
    {"id", "indonesian"},     {"hi", "hindi"},       {"fi", "finnish"},       {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},
    {"cs", "czech"},          {"ro", "romanian"},    {"da", "danish"},        {"hu", "hungarian"},
    {"ta", "tamil"},          {"no", "norwegian"},   {"th", "thai"},          {"ur", "urdu"},
    {"hr", "croatian"},       {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
    {"mi", "maori"},          {"ml", "malayalam"},   {"cy", "welsh"},         {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},
    {"sr", "serbian"},        {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
    {"et", "estonian"},       {"mk", "macedonian"},  {"br", "breton"},        {"eu", "basque"},
    {"is", "icelandic"},      {"hy", "armenian"},    {"ne", "nepali"},        {"mn", "mongolian"},
    {"bs", "bosnian"},        {"kk", "kazakh"},      {"sq", "albanian"},      {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},
    {"km", "khmer"},          {"sn", "shona"},       {"yo", "yoruba"},        {"so", "somali"},
    {"af", "afrikaans"},      {"oc", "occitan"},     {"ka", "georgian"},      {"be", "belarusian"},
    {"tg", "tajik"},          {"sd", "sindhi"},      {"gu", "gujarati"},      {"am", "amharic"},
    {"yi", "yiddish"},        {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},      {"tk", "turkmen"},       {"nn", "nynorsk"},
    {"mt", "maltese"},        {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},        {"tl", "tagalog"},     {"mg", "malagasy"},      {"as", "assamese"},
    {"tt", "tatar"},          {"haw", "hawaiian"},   {"ln", "lingala"},       {"ha", "hausa"},
    {"ba", "bashkir"},        {"jw", "javanese"},    {"su", "sundanese"},     {"yue", "cantonese"}};

// Longest engine line quoted in an error.
constexpr size_t kReasonBytes = 200;

Error typeError(const std::string& what) {
  return Error("json: cannot decode whisper output: " + what);
}

// Lets a missing or null offset pass but rejects a fraction such as 1.5, so that no time is taken
// from a number that is not whole.
bool isIntegerOrNull(const json* j) {
  return j == nullptr || j->is_null() || j->is_number_integer();
}

// The token list is read with the file but unused; it still has to have the right shape.
bool tokensWellFormed(const json* tokens) {
  if (tokens == nullptr || tokens->is_null()) return true;
  if (!tokens->is_array()) return false;
  for (const auto& tok : *tokens) {
    // Null entries and absent or null fields pass; only a value of the wrong type makes the list
    // malformed.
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

// Returns nothing when the language is acceptable and the message to show otherwise. An empty
// language passes because whisperArgs sends it as "auto". The comparison is exact, so "ja" and
// "japanese" pass while "JA" is refused.
std::optional<std::string> whisperLanguageRefusal(std::string_view language) {
  if (language.empty() || language == "auto") return std::nullopt;
  for (const auto& known : kWhisperLanguages) {
    if (language == known.code || language == known.name) return std::nullopt;
  }
  return fmt::format("whisper.cpp 不支持识别语言 \"{}\"，请填写 ja、zh、en 等语言代码或 auto",
                     dropInvalidUtf8(language));
}

// Reads the lines from last to first and keeps the best rank so far, stopping at rank 2. For
// "error: bad file", then "usage:", then a line with "decoder fail", the last line is taken first
// with rank 0, "usage:" does not beat it, and the error line then wins with rank 2. Output without
// any text gives an empty reason.
std::string whisperReason(std::string_view output) {
  // How well a line explains: the program's own "error: …" lines best, then a line reporting a
  // failure or an error, then any line. Its usage text, printed after the error line, speaks of
  // "decoder fail" thresholds, which must not count.
  auto rank = [](std::string_view line) {
    std::string folded = foldCase(line);
    if (folded.starts_with("error")) return 2;
    if (folded.find("error") != std::string::npos || folded.find("failed") != std::string::npos) {
      return 1;
    }
    return 0;
  };
  std::string_view chosen;
  int chosenRank = -1;
  std::string_view rest = output;
  while (!rest.empty() && chosenRank < 2) {
    // Splitting at either character handles both line endings and progress text rewritten with a
    // bare carriage return; the empty pieces this leaves between "\r" and "\n" are skipped below.
    size_t end = rest.find_last_of("\r\n");
    std::string_view line =
        trimUnicodeSpace(rest.substr(end == std::string_view::npos ? 0 : end + 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
    if (line.empty()) continue;
    // The strict comparison means that among lines of equal rank the one printed last is kept.
    if (int r = rank(line); r > chosenRank) {
      chosen = line;
      chosenRank = r;
    }
  }
  std::string reason = dropInvalidUtf8(chosen);
  if (reason.size() <= kReasonBytes) return reason;
  // UTF-8 continuation bytes have the top bits 10, so the cut moves back until it stands on the
  // start of a character. If a three-byte character fills bytes 199 to 201, the cut goes from 200
  // to 199 and drops that character whole.
  size_t cut = kReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return reason.substr(0, cut);
}

std::vector<std::string> whisperArgs(const std::string& model, const std::string& wavPath,
                                     const std::string& outBase, const std::string& language,
                                     const std::string& vadModel) {
  // "-ojf" asks for the full JSON, which is the form that carries the tokens checked in
  // tokensWellFormed, and "-of" sets the output path without its extension. "-mc 0" keeps earlier
  // text from being fed into the next stretch of decoding. The language is always passed, since
  // the program would otherwise assume English instead of detecting it.
  std::vector<std::string> args = {"-m",  model,   "-f",   wavPath,
                                   "-mc", "0",     "-sns", "-ojf",
                                   "-of", outBase, "-l",   language.empty() ? "auto" : language};
  // Voice detection needs a model of its own, so without one none of its options are passed.
  if (!vadModel.empty()) {
    args.insert(args.end(), {"--vad", "--vad-model", vadModel, "--vad-threshold", "0.35",
                             "--vad-min-silence-duration-ms", "600", "--vad-speech-pad-ms", "300",
                             "--vad-max-speech-duration-s", "25"});
  }
  return args;
}

// Offsets in the file count from the start of the chunk, and chunkStartMs shifts them onto the
// video's timeline. One malformed segment fails the whole chunk, so the caller never gets a
// partial list.
Result<std::vector<SubCue>> parseWhisperJSON(const std::string& text, int64_t chunkStartMs) {
  auto doc = parseOutsideJSON(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return typeError("not an object");
  std::vector<SubCue> cues;
  const json* segments = findMember(*doc, "transcription");
  // An absent or null list is a success with no cues, not an error.
  if (segments == nullptr || segments->is_null()) return cues;
  if (!segments->is_array()) return typeError("\"transcription\" is not a list");
  for (const auto& seg : *segments) {
    if (seg.is_null()) continue;
    if (!seg.is_object()) return typeError("a segment is not an object");
    int64_t from = 0, to = 0;
    const json* offsets = findMember(seg, "offsets");
    if (offsets != nullptr && !offsets->is_null()) {
      // The integer checks stand before the reads so that a wrong number type is refused before
      // any conversion. Without offsets both times stay 0 and the cue starts at the chunk's start.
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
    // Blank segments are dropped after the shape checks, so a malformed one still fails even when
    // it has no text.
    if (t.empty()) continue;
    SubCue cue;
    cue.StartMs = chunkStartMs + from;
    // With chunkStartMs 60000, offsets 1200 and 3400 give 61200 to 63400. If "to" were 1200 or
    // less, the end would be 62200: a cue always lasts a positive time, one second when the file
    // gives none.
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
  // The chunk number in the name keeps the outputs of different chunks in one workDir apart.
  std::string outBase = absolutePath(joinPath(workDir, fmt::format("out_{}", chunkIndex)));

  ProcessSpec spec = engineProcessSpec(
      program, whisperArgs(model, absolutePath(wavPath), outBase, language, vadModel));
  // The captured text is what both failure messages below quote.
  spec.capture = OutputCapture::kCombined;

  auto run = runProcess(spec, std::chrono::milliseconds(0), stop);
  // Covers two cases: no run at all, where just the error message is available, and a run that
  // ended badly, where the output is quoted as well.
  if (!run || !run->success()) {
    std::string processError = run ? run->describe() : run.error().message();
    std::string output(run ? trimUnicodeSpace(run->output) : "");
    // Keeps the end of the output, the part printed closest to the failure.
    if (output.size() > kOutputTailBytes) output = output.substr(output.size() - kOutputTailBytes);
    return Error(fmt::format("whisper.cpp 失败: {} ({})", processError, output));
  }

  // The program adds ".json" to the base name it was given. It can report success and still leave
  // no readable file, so this case looks for a reason in the console output.
  auto text = readFile(outBase + ".json");
  if (!text) {
    std::string reason = whisperReason(run->output);
    return Error(fmt::format("读取 whisper 输出失败: {}{}", text.error().message(),
                             reason.empty() ? "" : " (" + reason + ")"));
  }
  return parseWhisperJSON(*text, chunkStartMs);
}

}  // namespace kelloma
