/*
 * Makes test clips by running ffmpeg and reads sizes and colours back with ffprobe and ffmpeg. The
 * clip makers only put arguments together and pass them to makeMedia, which encodes on the first
 * request and afterwards copies the kept file. Tool runs end in runTool, which throws on failure,
 * so callers use results without checking them.
 */
#include "support/media_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process_runner.h"
#include "util/json.h"

namespace kelloma::testing {
namespace {

// FNV-1a: a name for the arguments that stays the same from one run to the next.
uint64_t stableHash(const std::string& text) {
  // The unsigned loop variable matters: with a signed char, bytes above 127 would be sign-extended
  // and change the hash. Overflow in the multiplication wraps, as the algorithm expects.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string runTool(const std::string& tool, const std::vector<std::string>& args,
                    OutputCapture capture) {
  std::vector<std::string> argv{findExecutable(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runProcess({argv, "", capture}, std::chrono::seconds(60));
  // An empty result carries its own error message; a tool that ran and failed is reported with
  // what it printed.
  if (!out || !out->success()) {
    throw std::runtime_error(tool + " failed: " + (out ? out->output : out.error().message()));
  }
  return out->output;
}

}  // namespace

void runFFmpeg(const std::vector<std::string>& args) {
  // With -y an existing output file is overwritten rather than asked about, and -v error keeps the
  // captured text down to what went wrong.
  std::vector<std::string> all{"-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  runTool("ffmpeg", all, OutputCapture::kCombined);
}

void makeMedia(const std::string& path, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::string ffmpeg = findExecutable("ffmpeg");
  // Another ffmpeg may encode differently, so its modification time is part of the name.
  struct stat st {};
  ::stat(ffmpeg.c_str(), &st);
  // The newline before each argument keeps lists apart that would otherwise join to the same text,
  // such as {"ab", "c"} and {"a", "bc"}.
  std::string key = ffmpeg + "\n" + std::to_string(st.st_mtime);
  for (const auto& a : args) key += "\n" + a;
  // The target path is left out of the key and only its extension enters the cached name, so two
  // tests asking for the same clip at different paths share one file, while .mp4 and .mkv stay
  // separate.
  std::string ext = fs::path(path).extension().string();
  fs::path cached =
      fs::path(KELLOMA_MEDIA_CACHE_DIR) / fmt::format("{:016x}{}", stableHash(key), ext);
  if (!fs::exists(cached)) {
    // Made under a name of its own and renamed into place, so that tests running side by side
    // never copy a half-written file.
    static std::atomic<int> made{0};
    fs::create_directories(cached.parent_path());
    fs::path part = cached;
    // The pid separates processes and the counter separates calls within one. The extension stays
    // last because ffmpeg picks the container from it, and the same folder lets the rename replace
    // the name in one step.
    part.replace_filename(fmt::format("part-{}-{}{}", ::getpid(), made++, ext));
    std::vector<std::string> all = args;
    all.push_back(part.string());
    runFFmpeg(all);
    fs::rename(part, cached);
  }
  fs::copy_file(cached, path, fs::copy_options::overwrite_existing);
}

void makeVideo(const std::string& path, int seconds, int width, int height) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Ten frames per second with a group of at most ten frames puts a key frame at least once a
  // second.
  makeMedia(path, {"-f", "lavfi", "-i",
                   "testsrc=size=" + size + ":rate=10:duration=" + std::to_string(seconds), "-f",
                   "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v",
                   "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest"});
}

void makeToneVideo(const std::string& path, int seconds,
                   const std::vector<std::pair<double, double>>& tones) {
  // The leading 0 keeps the expression valid without tones, giving silence. For {1,2} and {4,6}
  // the sum at t=5 is 0+0+1, so gt(...,0) is 1 and the sine plays at 0.3; overlapping ranges get
  // no louder.
  std::string on = "0";
  for (const auto& [from, to] : tones) {
    on += "+between(t," + std::to_string(from) + "," + std::to_string(to) + ")";
  }
  std::string d = std::to_string(seconds);
  makeMedia(
      path,
      {"-f", "lavfi", "-i", "color=c=gray:size=16x16:rate=1:duration=" + d, "-f", "lavfi", "-i",
       "aevalsrc=exprs='gt(" + on + ",0)*0.3*sin(2*PI*440*t)':s=16000:d=" + d, "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest"});
}

void makeSplitColourVideo(const std::string& path, int seconds, int width, int height,
                          const std::string& left, const std::string& right) {
  // Each input is half the width and hstack joins them: 320 gives two pictures 160 wide.
  std::string half = std::to_string(width / 2) + "x" + std::to_string(height);
  std::string d = ":rate=10:duration=" + std::to_string(seconds);
  makeMedia(path, {"-f", "lavfi", "-i", "color=c=" + left + ":size=" + half + d, "-f", "lavfi",
                   "-i", "color=c=" + right + ":size=" + half + d, "-filter_complex", "hstack",
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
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
  // Area scaling to 1x1 averages the whole picture into one pixel, written as three raw bytes.
  std::string rgb = runTool("ffmpeg",
                            {"-v", "error", "-i", imagePath, "-vf", "scale=1:1:flags=area", "-f",
                             "rawvideo", "-pix_fmt", "rgb24", "-"},
                            OutputCapture::kStdout);
  if (rgb.size() < 3) throw std::runtime_error("no pixel from " + imagePath);
  // Plain char may be signed, so without the cast a full channel (0xFF) could come out as -1
  // instead of 255.
  return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
          static_cast<unsigned char>(rgb[2])};
}

}  // namespace kelloma::testing
