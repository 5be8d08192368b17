// The generation core: one video file into cached subtitle tracks, chunk by chunk, starting with
// the chunk under the viewer's position. Each chunk's audio is cut with ffmpeg, recognised,
// cleaned, translated when translation is usable, and the video's cache is rewritten after every
// step, so the tracks grow while the generation runs. Shared by the foreground job and background
// pre-generation, which differ only in their callbacks and start position.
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
#include "util/result.h"

namespace kelloma {

class SubtitleManager;

// Name prefix of a generation's temporary folder in the system's temporary directory.
inline constexpr char kGenerationTempPrefix[] = "kelloma-sub-";

// Progress report: a percentage below 0 leaves the percentage as it is, and an empty phase or
// text leaves those as they are.
using GenerateProgressFn =
    std::function<void(int percent, const std::string& phase, const std::string& text)>;
// Chunks done of the total: once with 0 before the first chunk, then after each chunk.
using GenerateChunksFn = std::function<void(int done, int total)>;

// Generates the subtitles of videoPath (absolute) into its cache directory under m.subsDir and
// returns the number of cues of the final source-language track.
//
// The duration comes from the metadata cache under "sub|" + fingerprint (probed once per file
// content); an unknown one gives a single chunk of the whole audio. A recognition or extraction
// failure ends the generation with its error ("ffmpeg 提取音频失败: …" for the cut); translation
// failures never do: untranslated lines keep their source text, and a local translation server
// that does not start is logged once and translation stops for this generation. When stop fires
// the running program is killed or the request aborted, and the generation returns the error at
// once or at the next chunk.
//
// holder, when given, is the caller's slot for a local translation server: one is started into
// it on first need and left running for the caller to close, and one already there is used.
// Without a holder the generation starts and closes its own. The temporary folder
// ("kelloma-sub-*") is removed on every way out; files already flushed stay in the cache, marked
// incomplete, when the generation fails or is cancelled. ticket is the generation's place in
// registration order: a generation registered later takes the cache directory over, and flushes
// of an older one still running are dropped, however late it reaches the directory.
Result<int> runGenerateCore(SubtitleManager& m, std::stop_token stop,
                            const GenerationTicket& ticket, const std::string& videoPath,
                            int64_t startAtMs, std::unique_ptr<ephemeralLlama>* holder,
                            const GenerateProgressFn& progress, const GenerateChunksFn& chunks,
                            const SubtitleConfig& settings);

}  // namespace kelloma
