// Micro-benchmarks of the pure text work done per listed video and per subtitle file, each beside
// a reference that touches the same bytes in the plainest way (splitting into words or lines), so
// the figures read as a ratio on whatever machine runs them. scripts/bench prints the ratios.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "library/display_names.h"
#include "library/multi_part.h"
#include "subtitles/cue_cleaning.h"
#include "subtitles/subtitle_formats.h"

namespace kelloma {
namespace {

const std::vector<std::string>& sampleNames() {
  static const std::vector<std::string> names = {
      "Ocean.Trip.2023.8K.VR180.SBS.60fps.HEVC.mp4",
      "[Studio] Mountain Sunrise (2021) [4K HDR10] 【中文字幕】.mkv",
      "My_Holiday_Video_part2_1080p_x264_AAC.mp4",
      "Concert - Live at the Hall - 01 - 3DH 180x180 fisheye190.mp4",
      "nature documentary s01e03 web-dl h265 10bit.mkv",
      "CD1.avi",
      "Trip-4K-60fps.mov",
      "Plain Name.mp4",
      "山の景色　ＶＲ　８Ｋ（高画質）.mp4",
      "A.Very.Long.Release.Name.With.Many.Words.And.Tags.2160p.UHD.BluRay.REMUX.HDR.DTS.mkv",
  };
  return names;
}

void BM_CleanDisplayName(benchmark::State& st) {
  const auto& names = sampleNames();
  for (auto _ : st) {
    for (const auto& n : names) benchmark::DoNotOptimize(cleanDisplayName(n));
  }
  st.SetItemsProcessed(st.iterations() * names.size());
}
BENCHMARK(BM_CleanDisplayName);

void BM_ParsePartStem(benchmark::State& st) {
  const auto& names = sampleNames();
  for (auto _ : st) {
    for (const auto& n : names) benchmark::DoNotOptimize(parsePartStem(n));
  }
  st.SetItemsProcessed(st.iterations() * names.size());
}
BENCHMARK(BM_ParsePartStem);

// Reference for the name functions: split each name into words at blanks, dots and underscores.
void BM_Reference_SplitNames(benchmark::State& st) {
  const auto& names = sampleNames();
  for (auto _ : st) {
    for (const auto& n : names) {
      std::vector<std::string_view> words;
      size_t start = 0;
      for (size_t i = 0; i <= n.size(); ++i) {
        if (i == n.size() || n[i] == ' ' || n[i] == '.' || n[i] == '_') {
          if (i > start) words.emplace_back(n.data() + start, i - start);
          start = i + 1;
        }
      }
      benchmark::DoNotOptimize(words);
    }
  }
  st.SetItemsProcessed(st.iterations() * names.size());
}
BENCHMARK(BM_Reference_SplitNames);

// A two-hour film's subtitles: 2 000 cues with some markup.
std::string makeSRT() {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    int64_t s = i * 3500;
    out += fmt::format("{}\n{} --> {}\n", i + 1, formatSRTTime(s), formatSRTTime(s + 3000));
    out += (i % 5 == 0) ? "<i>Where are we going tonight?</i>\nNowhere in particular.\n\n"
                        : "The quick brown fox jumps over the lazy dog.\n\n";
  }
  return out;
}

std::string assTime(int64_t ms) {
  return fmt::format("{}:{:02}:{:02}.{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms / 10 % 100);
}

std::string makeASS() {
  std::string out =
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
      "Style: Default,Arial,20\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (int i = 0; i < 2000; ++i) {
    int64_t s = i * 3500;
    out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", assTime(s), assTime(s + 3000),
                       (i % 5 == 0) ? "{\\i1}Where are we going tonight?{\\i0}\\NNowhere."
                                    : "The quick brown fox jumps over the lazy dog.");
  }
  return out;
}

void BM_ParseSRT(benchmark::State& st) {
  std::string text = makeSRT();
  for (auto _ : st) benchmark::DoNotOptimize(parseSRTOrVTT(text));
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_ParseSRT);

void BM_ParseASS(benchmark::State& st) {
  std::string text = makeASS();
  for (auto _ : st) benchmark::DoNotOptimize(parseASS(text));
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_ParseASS);

void BM_FormatSRT(benchmark::State& st) {
  auto cues = parseSRTOrVTT(makeSRT());
  for (auto _ : st) benchmark::DoNotOptimize(formatSRT(cues));
  st.SetItemsProcessed(st.iterations() * cues.size());
}
BENCHMARK(BM_FormatSRT);

// A recognizer's raw output for the same film: the SRT's cues with what cleaning removes mixed
// in (repeated lines, filler phrases, cues of zero length, runs of blanks), in arrival order.
std::vector<SubCue> makeRecognizedCues() {
  std::vector<SubCue> cues = parseSRTOrVTT(makeSRT());
  for (size_t i = 0; i < cues.size(); ++i) {
    if (i % 7 == 0 && i > 0) cues[i].Text = cues[i - 1].Text;
    if (i % 11 == 0) cues[i].Text = "Thanks for watching!";
    if (i % 13 == 0) cues[i].EndMs = cues[i].StartMs;
    if (i % 17 == 0) cues[i].Text = "  The   quick\tbrown  fox  ";
  }
  return cues;
}

void BM_CleanAndDedupeCues(benchmark::State& st) {
  const std::vector<SubCue> cues = makeRecognizedCues();
  for (auto _ : st) benchmark::DoNotOptimize(cleanAndDedupeCues(cues));
  st.SetItemsProcessed(st.iterations() * cues.size());
}
BENCHMARK(BM_CleanAndDedupeCues);

// Reference for the parsers: split the SRT text into line copies.
void BM_Reference_SplitLines(benchmark::State& st) {
  std::string text = makeSRT();
  for (auto _ : st) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(text, start, nl - start);
    }
    benchmark::DoNotOptimize(lines);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_Reference_SplitLines);

}  // namespace
}  // namespace kelloma

BENCHMARK_MAIN();
