#include "support/media_fixtures.h"

#include <stdexcept>

#include "platform/process_runner.h"
#include "util/json.h"

namespace kelloma::testing {
namespace {

std::string runTool(const std::string& tool, const std::vector<std::string>& args,
                    OutputCapture capture) {
  std::vector<std::string> argv{findExecutable(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runProcess({argv, "", capture}, std::chrono::seconds(60));
  if (!out || !out->success()) {
    throw std::runtime_error(tool + " failed: " + (out ? out->output : out.error().message()));
  }
  return out->output;
}

}  // namespace

void runFFmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  runTool("ffmpeg", all, OutputCapture::kCombined);
}

void makeVideo(const std::string& path, int seconds, int width, int height) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  runFFmpeg({"-f", "lavfi", "-i",
             "testsrc=size=" + size + ":rate=10:duration=" + std::to_string(seconds), "-f", "lavfi",
             "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264",
             "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest", path});
}

void makeToneVideo(const std::string& path, int seconds,
                   const std::vector<std::pair<double, double>>& tones) {
  std::string on = "0";
  for (const auto& [from, to] : tones) {
    on += "+between(t," + std::to_string(from) + "," + std::to_string(to) + ")";
  }
  std::string d = std::to_string(seconds);
  runFFmpeg({"-f", "lavfi", "-i", "color=c=gray:size=16x16:rate=1:duration=" + d, "-f", "lavfi",
             "-i", "aevalsrc=exprs='gt(" + on + ",0)*0.3*sin(2*PI*440*t)':s=16000:d=" + d, "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le",
             "-shortest", path});
}

void makeSplitColourVideo(const std::string& path, int seconds, int width, int height,
                          const std::string& left, const std::string& right) {
  std::string half = std::to_string(width / 2) + "x" + std::to_string(height);
  std::string d = ":rate=10:duration=" + std::to_string(seconds);
  runFFmpeg({"-f", "lavfi", "-i", "color=c=" + left + ":size=" + half + d, "-f", "lavfi", "-i",
             "color=c=" + right + ":size=" + half + d, "-filter_complex", "hstack", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
}

std::pair<int, int> frameSize(const std::string& path) {
  std::string out = runTool("ffprobe",
                            {"-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "json", path},
                            OutputCapture::kStdout);
  json j = json::parse(out);
  return {j["streams"][0]["width"].get<int>(), j["streams"][0]["height"].get<int>()};
}

std::vector<int> averageColour(const std::string& imagePath) {
  std::string rgb = runTool("ffmpeg",
                            {"-v", "error", "-i", imagePath, "-vf", "scale=1:1:flags=area", "-f",
                             "rawvideo", "-pix_fmt", "rgb24", "-"},
                            OutputCapture::kStdout);
  if (rgb.size() < 3) throw std::runtime_error("no pixel from " + imagePath);
  return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
          static_cast<unsigned char>(rgb[2])};
}

}  // namespace kelloma::testing
