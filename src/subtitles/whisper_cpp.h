// Speech recognition with whisper.cpp's command-line recognizer, one audio chunk per run.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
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

// The recognizer's arguments for one chunk, in the order it is given them. The voice-activity
// options are added only when vadModel is not empty; an empty language means "auto".
std::vector<std::string> whisperArgs(const std::string& model, const std::string& wavPath,
                                     const std::string& outBase, const std::string& language,
                                     const std::string& vadModel);

// The cues of the recognizer's full-JSON output file, shifted by chunkStartMs. Blank segments are
// skipped; a segment whose end is not after its start lasts one second. Fails when the text is
// not such a file.
Result<std::vector<SubCue>> parseWhisperJSON(const std::string& text, int64_t chunkStartMs);

// Recognises the 16 kHz mono WAV file wavPath, the chunk numbered chunkIndex that starts at
// chunkStartMs in the video, in language (empty: "auto"), with the files of paths; the output file
// "out_<index>.json" is left in workDir. The run is killed when stop fires. Fails with "whisper.cpp
// 失败: <process error> (<last 280 bytes of its output>)" when the program cannot start, fails or
// is killed, and with "读取 whisper 输出失败: …" when its output file cannot be read. Cues come in
// the recognizer's order, SubText empty.
Result<std::vector<SubCue>> runWhisperCPP(const WhisperPaths& paths, std::stop_token stop,
                                          const std::string& wavPath, const std::string& workDir,
                                          int chunkIndex, int64_t chunkStartMs,
                                          const std::string& language);

}  // namespace kelloma
