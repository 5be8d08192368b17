// The generation core: one video file into cached subtitle tracks, chunk by chunk, starting with
// the chunk under the viewer's position. Each chunk's audio is cut with ffmpeg, recognised,
// cleaned, translated when translation is usable, and the video's cache is rewritten after every
// step, so the tracks grow while the generation runs. Shared by the foreground job and background
// pre-generation, which differ only in their callbacks and start position. The core keeps no
// state between calls; the cache directory is shared through its claim (cache_dir_claim.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "config/subtitle_config.h"
#include "subtitles/cache_dir_claim.h"
#include "subtitles/llama_server.h"
#include "subtitles/sub_cue.h"
#include "subtitles/whisper_cpp.h"
#include "util/result.h"

namespace kelloma {

// Name prefix of a generation's temporary folder in the system's temporary directory.
inline constexpr char kGenerationTempPrefix[] = "kelloma-sub-";

// Progress report: a percentage below 0 leaves the percentage as it is, and an empty phase or
// text leaves those as they are.
using GenerateProgressFn =
    std::function<void(int percent, const std::string& phase, const std::string& text)>;
// Chunks done of the total: once with 0 before the first chunk, then after each chunk.
using GenerateChunksFn = std::function<void(int done, int total)>;
// The duration in milliseconds of the video at path whose content fingerprint is given; 0 when
// unknown or not above one second.
using VideoDurationFn =
    std::function<int64_t(const std::string& fingerprint, const std::string& path)>;

// Everything one generation uses, located before it starts.
struct GenerationPlan {
  std::string ffmpegPath;
  std::string videoPath;  // absolute
  std::string subsDir;    // the cache root; the video's directory is made below it
  // Languages, the engine choices and the services' URLs, keys and model names.
  SubtitleConfig settings;
  WhisperPaths whisper;      // used when settings.ASREngine is "whisper_cpp"
  bool translate = false;    // translation is usable (see SubtitleEngines::translationUsable)
  std::string llamaProgram;  // the local translation server, for "local_llama"
  std::string llamaModel;
  VideoDurationFn durationMs;                   // absent: the duration is unknown
  std::function<void(const std::string&)> log;  // absent: nothing is logged
};

// Generates the subtitles of plan.videoPath into its cache directory under plan.subsDir and
// returns the number of cues of the final source-language track.
//
// The duration comes from plan.durationMs; an unknown one gives a single chunk of the whole
// audio. A recognition or extraction failure ends the generation with its error ("ffmpeg
// 提取音频失败: …" for the cut); translation failures never do: untranslated lines keep their
// source text, and a local translation server that does not start is logged once and translation
// stops for this generation. When stop fires the running program is killed or the request
// aborted, and the generation returns the error at once or at the next chunk.
//
// holder, when given, is the caller's slot for a local translation server: one is started into
// it on first need and left running for the caller to close, and one already there is used.
// Without a holder the generation starts and closes its own. The temporary folder
// ("kelloma-sub-*") is removed on every way out; files already flushed stay in the cache, marked
// incomplete, when the generation fails or is cancelled. ticket is the generation's place in
// registration order: a generation registered later takes the cache directory over, and flushes
// of an older one still running are dropped, however late it reaches the directory.
Result<int> runGenerateCore(const GenerationPlan& plan, std::stop_token stop,
                            const GenerationTicket& ticket, int64_t startAtMs,
                            std::unique_ptr<EphemeralLlama>* holder,
                            const GenerateProgressFn& progress, const GenerateChunksFn& chunks);

}  // namespace kelloma
