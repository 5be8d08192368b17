// Speech recognition with whisper.cpp's command-line recognizer, one audio chunk per run.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/sub_cue.h"
#include "util/result.h"

namespace kelloma {

// The files of one recognition, as located before a generation starts. model and vadModel are
// empty when not found (no voice-activity options are then given).
struct WhisperPaths {
  std::string program;
  std::string model;
  std::string vadModel;
};

// Nothing when whisper.cpp's recognizer knows language as its own lookup does: "auto" (also an
// empty language), one of its language codes ("ja", "zh", "yue", …) or one of its English
// language names ("japanese"), spelled exactly. Otherwise the refusal to show the user:
// "whisper.cpp 不支持识别语言 \"<language>\"，请填写 ja、zh、en 等语言代码或 auto". The recognizer
// itself would exit with status 0 and no output for such a language.
std::optional<std::string> whisperLanguageRefusal(std::string_view language);

// The recognizer's arguments for one chunk, in the order it is given them. The voice-activity
// options are added only when vadModel is not empty; an empty language means "auto".
std::vector<std::string> whisperArgs(const std::string& model, const std::string& wavPath,
                                     const std::string& outBase, const std::string& language,
                                     const std::string& vadModel);

// The cues of the recognizer's full-JSON output file, shifted by chunkStartMs. The recognizer
// writes text byte for byte, so a character split across tokens leaves invalid UTF-8 in token
// texts and at segment edges: those bytes are dropped, never shown. Segments left blank are
// skipped; a segment whose end is not after its start lasts one second. Fails when the text is
// not such a file.
Result<std::vector<SubCue>> parseWhisperJSON(const std::string& text, int64_t chunkStartMs);

// The line of the recognizer's output that says why it wrote nothing: the last line that starts
// with "error" (any letter case), else the last that mentions "error" or "failed", else the last
// non-blank line (its usage text or timings may follow the line that explains); surrounding blanks
// removed, invalid UTF-8 dropped and cut to at most 200 bytes on a character boundary. Empty when
// the output has only blank lines.
std::string whisperReason(std::string_view output);

// Recognises the 16 kHz mono WAV file wavPath, the chunk numbered chunkIndex that starts at
// chunkStartMs in the video, in language (empty: "auto"), with the files of paths; the output file
// "out_<index>.json" is left in workDir. The run is killed when stop fires. Fails with "whisper.cpp
// 失败: <process error> (<last 280 bytes of its output>)" when the program cannot start, fails or
// is killed, and with "读取 whisper 输出失败: <read error> (<engine's line>)" when its output file
// cannot be read: the recognizer refuses an unknown option, an unknown language or unreadable
// audio with status 0 and no file, and only its own last error line (see whisperReason) tells
// which. Cues come in the recognizer's order, SubText empty.
Result<std::vector<SubCue>> runWhisperCPP(const WhisperPaths& paths, std::stop_token stop,
                                          const std::string& wavPath, const std::string& workDir,
                                          int chunkIndex, int64_t chunkStartMs,
                                          const std::string& language);

}  // namespace kelloma
