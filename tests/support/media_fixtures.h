// Small real videos made with ffmpeg for tests, and reading pixels back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelloma::testing {

// Runs ffmpeg with args (after "-y -v error"); throws when it fails.
void runFFmpeg(const std::vector<std::string>& args);
// Makes the file at path with ffmpeg from args (every argument but the output path, which names
// the format by its extension). A file made from the same arguments by the same ffmpeg before,
// in this run or an earlier one, is copied instead: made files are kept in the build tree, so the
// long test videos are encoded once per build rather than once per test.
void makeMedia(const std::string& path, const std::vector<std::string>& args);
// A test-pattern video with a sine tone: seconds long, width x height, at path.
void makeVideo(const std::string& path, int seconds, int width = 320, int height = 180);
// A cheap long video: a tiny still picture at 1 frame per second and 16 kHz PCM audio that is
// silent except for a 440 Hz tone in each [from, to) second range. Matroska, so the audio needs
// no encoding and starts exactly at 0.
void makeToneVideo(const std::string& path, int seconds,
                   const std::vector<std::pair<double, double>>& tones);
// A video whose left half is one colour and right half another (ffmpeg colour names).
void makeSplitColourVideo(const std::string& path, int seconds, int width, int height,
                          const std::string& left, const std::string& right);
// The width and height of an image or video, read with ffprobe.
std::pair<int, int> frameSize(const std::string& path);
// The average colour of an image as red, green, blue.
std::vector<int> averageColour(const std::string& imagePath);

}  // namespace kelloma::testing
