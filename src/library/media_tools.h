// ffmpeg and ffprobe: where they are, and the three ways the server runs them. Each run takes the
// tool's path, passes an argument list (no shell), ends at its deadline or when its stop token
// fires (the process is killed), and succeeds only on exit status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelloma {

inline constexpr std::chrono::milliseconds kProbeDeadline{5000};
inline constexpr std::chrono::milliseconds kThumbDeadline{10000};
inline constexpr std::chrono::milliseconds kThumbRetryDeadline{8000};
// Seek position of the thumbnail retry, for videos shorter than the first seek.
inline constexpr int64_t kThumbRetrySeekSec = 1;

// Where the media tools are: full paths, empty when a tool was not found. Located once at
// start-up and never changed, so it is read without a lock.
struct MediaTools {
  std::string ffmpeg;
  std::string ffprobe;
};

// Searches the executable search path for "ffmpeg" and "ffprobe".
MediaTools locateMediaTools();

// ffprobe's arguments for width, height and duration of the first video stream, as JSON.
std::vector<std::string> probeArgs(const std::string& ffprobe, const std::string& videoPath);
// ffmpeg's arguments for one JPEG frame at seekSec seconds through the video filter.
std::vector<std::string> thumbnailArgs(const std::string& ffmpeg, int64_t seekSec,
                                       const std::string& videoPath, const std::string& filter,
                                       const std::string& jpegPath);
// ffmpeg's arguments for a mono 16 kHz 16-bit PCM WAV of the audio from startMs for lengthMs;
// the seek is left out when startMs <= 0 and the length when lengthMs <= 0 (to the end).
std::vector<std::string> audioChunkArgs(const std::string& ffmpeg, const std::string& videoPath,
                                        const std::string& wavPath, int64_t startMs,
                                        int64_t lengthMs);

// Runs the metadata probe and returns ffprobe's standard output (standard error is dropped). Fails
// with the process error when ffprobe cannot start, exits non-zero, passes the deadline or is
// stopped.
Result<std::string> runMetadataProbe(const std::string& ffprobe, const std::string& videoPath,
                                     std::chrono::milliseconds deadline = kProbeDeadline,
                                     std::stop_token stop = {});

// Writes one JPEG frame to jpegPath. ffmpeg's output is discarded. Succeeds only when ffmpeg
// exits 0 and a non-empty file is at jpegPath: asked to seek past the end, ffmpeg exits 0 without
// writing anything, and that must count as a failure so the caller retries at an earlier seek.
Status runThumbnail(const std::string& ffmpeg, int64_t seekSec, const std::string& videoPath,
                    const std::string& filter, const std::string& jpegPath,
                    std::chrono::milliseconds deadline, std::stop_token stop = {});

// Cuts the audio chunk to wavPath; no deadline, only the stop token. On failure the text is the
// process error, ": " and ffmpeg's standard output and error, white space trimmed. A run that
// exits 0 but reports that it could not finish writing wavPath (a full disk) fails too, with
// "output not written" as the process error: the file then holds only part of the chunk.
Status extractChunkWAV(const std::string& ffmpeg, const std::string& videoPath,
                       const std::string& wavPath, int64_t startMs, int64_t lengthMs,
                       std::stop_token stop);

}  // namespace kelloma
