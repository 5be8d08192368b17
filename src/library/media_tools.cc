/*
 * Turns a media job into an argument list, runs it through runProcess and reduces the outcome to a
 * result or an error. Each run function builds its list with the matching args function, then
 * checks first that the process ran and then that it exited with success. The thumbnail and audio
 * jobs look further, since ffmpeg can exit 0 without usable output: one inspects the written file,
 * the other searches the captured text.
 */
#include "library/media_tools.h"

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/process_runner.h"
#include "util/unicode_text.h"

namespace kelloma {

MediaTools locateMediaTools() { return {findExecutable("ffmpeg"), findExecutable("ffprobe")}; }

std::vector<std::string> probeArgs(const std::string& ffprobe, const std::string& videoPath) {
  // Selecting v:0 leaves at most one entry in the reply's stream list; the duration is asked of
  // the container instead, so it arrives under "format".
  return {ffprobe,
          "-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height:format=duration",
          "-of",
          "json",
          videoPath};
}

std::vector<std::string> thumbnailArgs(const std::string& ffmpeg, int64_t seekSec,
                                       const std::string& videoPath, const std::string& filter,
                                       const std::string& jpegPath) {
  // With -ss ahead of -i, ffmpeg seeks in the input rather than decoding everything before the
  // frame.
  return {ffmpeg, "-y",       "-ss",  std::to_string(seekSec),
          "-i",   videoPath,  "-an",  "-sn",
          "-dn",  "-threads", "2",    "-frames:v",
          "1",    "-vf",      filter, "-q:v",
          "4",    jpegPath};
}

std::vector<std::string> audioChunkArgs(const std::string& ffmpeg, const std::string& videoPath,
                                        const std::string& wavPath, int64_t startMs,
                                        int64_t lengthMs) {
  std::vector<std::string> args{ffmpeg, "-y", "-v", "error"};
  // Stands before -i so that the seek applies to the input. The value is in seconds: 1500 ms
  // becomes "1.500".
  if (startMs > 0) {
    args.push_back("-ss");
    args.push_back(fmt::format("{:.3f}", static_cast<double>(startMs) / 1000));
  }
  args.push_back("-i");
  args.push_back(videoPath);
  if (lengthMs > 0) {
    args.push_back("-t");
    args.push_back(fmt::format("{:.3f}", static_cast<double>(lengthMs) / 1000));
  }
  // first_pts=0 pads a late audio start with silence, so that times in the WAV still count from
  // the chunk's start.
  for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-af", "aresample=async=1:first_pts=0",
                        "-c:a", "pcm_s16le"}) {
    args.push_back(a);
  }
  args.push_back(wavPath);
  return args;
}

Result<std::string> runMetadataProbe(const std::string& ffprobe, const std::string& videoPath,
                                     std::chrono::milliseconds deadline, std::stop_token stop) {
  // Standard output alone is captured, so that ffprobe's messages cannot mix with the JSON.
  ProcessSpec spec{probeArgs(ffprobe, videoPath), "", OutputCapture::kStdout};
  auto run = runProcess(spec, deadline, stop);
  if (!run) return run.error();
  if (!run->success()) return Error(run->describe());
  return std::move(run->output);
}

Status runThumbnail(const std::string& ffmpeg, int64_t seekSec, const std::string& videoPath,
                    const std::string& filter, const std::string& jpegPath,
                    std::chrono::milliseconds deadline, std::stop_token stop) {
  ProcessSpec spec{thumbnailArgs(ffmpeg, seekSec, videoPath, filter, jpegPath), "",
                   OutputCapture::kDiscard};
  auto run = runProcess(spec, deadline, stop);
  if (!run) return run.error();
  if (!run->success()) return Error(run->describe());
  auto written = readFileInfo(jpegPath);
  if (!written || !written->IsRegular || written->Size == 0) {
    return Error("no frame written");
  }
  return Status::Ok();
}

Status extractChunkWAV(const std::string& ffmpeg, const std::string& videoPath,
                       const std::string& wavPath, int64_t startMs, int64_t lengthMs,
                       std::stop_token stop) {
  // Both streams are captured because ffmpeg's messages serve twice below: as the text of a
  // failure, and to detect a failed write behind exit status 0.
  ProcessSpec spec{audioChunkArgs(ffmpeg, videoPath, wavPath, startMs, lengthMs), "",
                   OutputCapture::kCombined};
  auto run = runProcess(spec, std::chrono::milliseconds(0), stop);
  if (!run) return Error(fmt::format("{}: ", run.error().message()));
  if (!run->success()) {
    return Error(fmt::format("{}: {}", run->describe(), trimUnicodeSpace(run->output)));
  }
  // ffmpeg reports a failed final write of its output (no space left) but still exits 0.
  if (run->output.find("Error writing trailer") != std::string::npos ||
      run->output.find("Error closing file") != std::string::npos) {
    return Error(fmt::format("output not written: {}", trimUnicodeSpace(run->output)));
  }
  return Status::Ok();
}

}  // namespace kelloma
