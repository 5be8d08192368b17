// Speech recognition through an OpenAI-compatible transcription service.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "config/subtitle_config.h"
#include "subtitles/sub_cue.h"
#include "util/result.h"

namespace kelloma {

inline constexpr std::chrono::seconds kASRRequestTimeout{300};

// The transcription URL of a service base URL: base + "/audio/transcriptions", unless it
// already ends so.
std::string transcriptionURL(const std::string& base);

// The cues of a "verbose_json" transcription reply, shifted by chunkStartMs (seconds truncated
// to whole milliseconds). Blank segments are skipped; a reply without "segments" gives none.
Result<std::vector<SubCue>> parseTranscriptionReply(const std::string& body, int64_t chunkStartMs);

// Uploads the WAV file wavPath to the service at settings.ASRApiURL as a multipart form (file
// "audio.wav", model, response_format "verbose_json", and language unless it is empty or "auto"),
// with a bearer key only when one is set, within kASRRequestTimeout and until stop fires. A
// status of 300 or more fails with "云端 ASR HTTP <status>: <trimmed body>"; file, transport and
// decoding errors are returned as they are. The key never appears in an error.
Result<std::vector<SubCue>> runOpenAIASR(std::stop_token stop, const std::string& wavPath,
                                         int64_t chunkStartMs, const SubtitleConfig& settings);

}  // namespace kelloma
