// Which files are videos. The decision is made by the extension alone, so it needs no file
// access and is safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelloma {

// The video extensions, lower case with the leading dot. Nothing else counts as a video.
inline constexpr std::array<std::string_view, 8> videoExts = {".mp4", ".mkv", ".mov", ".webm",
                                                              ".avi", ".m4v", ".ts",  ".wmv"};

// The extension of name: the text from the last "." to the end, dot included, as long as no "/"
// or "\" stands after that dot; otherwise empty. Letter case as in name.
std::string_view fileExtension(std::string_view name);

// Whether the extension of name, lower-cased, is a video extension.
bool isVideoFile(std::string_view name);

// name without its extension when that is a video extension (in any letter case), otherwise name
// unchanged: "Movie.MKV" gives "Movie", "notes.txt" stays "notes.txt".
std::string stripVideoExt(std::string_view name);

}  // namespace kelloma
