// Display names: the short titles the headset shows for video files and folders. Release names
// are crowded with technical tags (resolution, projection, stereo layout, frame rate, codec,
// source); the display name keeps the title words and drops those tags.
//
// Every function here is pure, takes any byte string (invalid UTF-8 included) and never fails.
// Patterns match with leftmost-first semantics, lengths in code points, and "blank" meaning the
// five ASCII characters tab, line feed, form feed, carriage return and space. "White space" in
// trimming and word splitting is Unicode white space (see util/unicode_text.h), so an ideographic
// space separates words like an ASCII one. "Lower-case" is the simple Unicode lower-case mapping.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kelloma {

// The 69 lower-case tokens that never belong in a title, in table order.
inline constexpr std::array<std::string_view, 69> noiseTokens = {
    // resolution
    "8k", "7k", "6k", "5k", "4k", "2k", "4320p", "2880p", "2160p", "1440p", "1080p", "720p",
    // projection and stereo layout
    "vr", "vr180", "vr360", "180", "360", "180x180", "360x180", "sbs", "lr", "rl", "tb", "ou",
    "3dh", "3dv", "3d", "fisheye", "fisheye190", "fisheye200", "mkx200", "overunder", "topbottom",
    // frame rate
    "30fps", "50fps", "60fps", "90fps", "120fps", "fps",
    // codec and colour
    "hevc", "h265", "x265", "h264", "x264", "av1", "vp9", "10bit", "8bit", "hdr", "hdr10", "sdr",
    // audio
    "aac", "ac3", "dts", "flac",
    // container and source
    "mp4", "mkv", "web-dl", "webdl", "webrip", "bluray", "bdrip", "remux",
    // quality words
    "full", "hq", "uhd", "fhd", "hd", "raw"};

// Whether word, compared after lower-casing, is one of noiseTokens. Whole words only: "4K"
// matches, "4K60" does not.
bool isNoiseToken(std::string_view word);

// A bracketed tag: "[", "(", "【" or "（", then 1 to 48 characters that are no closing bracket,
// then "]", ")", "】" or "）" (the kinds need not pair up).
const re2::RE2& bracketRe();

// text with every run of blanks (tab, line feed, form feed, carriage return, space), dots and
// underscores replaced by one space.
std::string collapseSeparators(std::string_view text);

// The display name of a video file name or a folder name. A name that is nothing but tags is
// still shown by its tags, and a name whose stem is empty (".mp4") is shown as given. The result
// is valid UTF-8: bytes that are not are shown as U+FFFD.
std::string cleanDisplayName(std::string_view name);

// The token filter of cleanDisplayName: separators become spaces, each word loses the characters
// "-–—|:,;" at both ends, and empty words, noise tokens and hyphenated noise ("4K-60fps") are
// dropped; the kept words are joined by single spaces and the result trimmed of " -–—|:,;".
// May return an empty text.
std::string cleanTokens(std::string_view text);

// Whether token splits at "-" into at least two pieces whose non-empty pieces are all noise
// tokens: "4K-60fps" and "VR180--SBS" are, "Trip-4K" is not.
bool allNoiseHyphenated(std::string_view token);

// stem with noise tokens removed from its end only, one at a time, each cut at the last " ", ".",
// "_" or "-": "Movie.Part 2 4K" gives "Movie.Part 2", "Show - 01 - 4K" gives "Show - 01". White
// space is trimmed from both ends.
std::string stripTrailingNoiseTokens(std::string_view stem);

}  // namespace kelloma
