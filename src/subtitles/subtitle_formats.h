// Subtitle text formats: SRT and WebVTT and ASS/SSA files read into cue lists, cue lists written
// as SRT. The parsers never fail on bad text: what cannot be read is left out, so malformed input
// only gives fewer cues. Every list they return has StartMs < EndMs for each cue, a non-empty
// trimmed Text, an empty SubText, and is sorted by StartMs, then EndMs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/sub_cue.h"
#include "util/result.h"

namespace kelloma {

// ".srt", ".vtt", ".ass", ".ssa".
const std::vector<std::string>& subtitleExtensions();
// True when the lower-cased extension of name's last element is a subtitle extension.
bool hasSubtitleExtension(std::string_view name);

// Reads the whole file and parses it as parseSubtitleText does. The only error is the read error,
// unchanged.
Result<std::vector<SubCue>> parseSubtitleFile(const std::string& path);
// The content of a subtitle file already read, in whatever encoding it was saved
// (subtitleTextToUtf8), parsed by the extension of name: ".ass"/".ssa" (any letter case) with
// parseASS, anything else with parseSRTOrVTT.
std::vector<SubCue> parseSubtitleText(std::string_view name, std::string_view content);

// SRT and WebVTT alike: every line holding a time line ("00:01.000 --> 00:02.500", hours
// optional, "," or "." before the fraction, anything after the end time ignored) opens a cue
// whose text runs to the next blank line; markup tags in angle brackets are removed.
std::vector<SubCue> parseSRTOrVTT(std::string_view text);

// The events of an ASS/SSA script's "[Events]" section, with the column layout of its "Format:"
// line (the standard ten columns by default). Override blocks are removed, "\N" and "\n" become
// line feeds and "\h" a blank. A line longer than 64 KiB ends the parse; cues before it are kept.
std::vector<SubCue> parseASS(std::string_view text);

// Milliseconds from the four captures of one side of a time line: hours (empty, or digits with
// one trailing ":"), minutes, seconds, and a fraction right-padded to milliseconds ("5" is 500,
// "045" is 45). A part that does not read as a number counts as 0.
int64_t parseTimePartMs(std::string_view hours, std::string_view minutes, std::string_view seconds,
                        std::string_view fraction);

// One ASS time stamp "H:MM:SS.cc" (fraction optional and right-padded to milliseconds); nullopt
// when it is not three ":"-separated numbers.
std::optional<int64_t> parseAssTimeMs(std::string_view text);

// "HH:MM:SS,mmm"; negative times print as zero and hours may exceed two digits.
std::string formatSRTTime(int64_t ms);

// An SRT document: one block per cue numbered by its 1-based position in the list, cues with
// blank Text left out (their numbers are skipped), SubText on the line after Text when present,
// every block ending with a blank line. Empty text for an empty list.
std::string formatSRT(const std::vector<SubCue>& cues);

}  // namespace kelloma
