// Multi-part grouping: whether a folder holds one film (whole, or split into numbered parts such
// as "CD1", "part 2" or "B") next to small extras, which of its videos are the film, and in which
// order the parts play. Pure name and size logic, except for the one folder read of
// leafFolderCollapse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_dir.h"

namespace kelloma {

// One video file of a folder.
struct RawDirVideo {
  std::string Name;              // file name inside the folder, extension included
  std::optional<FileInfo> Info;  // absent when unknown; such a video is never filtered out
};

// The grouping key of one part.
struct PartKey {
  std::string base;  // normalised title before the part number; may be empty
  int order = 0;     // the part number
};

// The part key of a file name without its extension, or nothing when the stem carries no part
// number. Trailing noise tokens are ignored ("Movie ep 3 8K" is part 3 of "movie"). Recognised, in
// this order: a marker word ("part", "pt", "cd", "disc", "disk", "ep") with 1 to 3 digits at the
// end; a stem that is only a number, a letter a to f, or a marker with either; a base, separators
// and 1 or 2 digits; a base, separators and a letter a to f. "Movie (1)", "Movie.E01" and
// "Episode 100" carry none.
std::optional<PartKey> parsePartStem(std::string_view stem);

// The comparable form of a base: separator runs become one space, " ", "-" and "_" are trimmed
// from both ends, and the text is lower-cased. "My.Movie" and "My_Movie" give "my movie";
// "My-Movie" gives "my-movie".
std::string normalizePartBase(std::string_view base);

// The value of a decimal integer, the alphabet position of a single letter a to z in either case
// (a = 1), else 0.
int parsePartOrder(std::string_view text);

// The videos that make up the main content of a folder, in their order. Only when the largest
// video reaches 200 MiB are the others filtered: a video stays when its size is at least the
// larger of a twentieth of the largest and 50 MiB, or when its size is unknown.
std::vector<RawDirVideo> filterMainDirVideos(const std::vector<RawDirVideo>& videos);

// The parts in play order when the videos form one multi-part film: at least two videos, each
// with a part number, all with the same base, no number twice. Numbers need not start at 1 or be
// contiguous. Nothing when they do not form a film.
std::optional<std::vector<RawDirVideo>> orderMultiPartVideos(
    const std::vector<RawDirVideo>& videos);

// What the leaf-folder test found.
struct LeafCollapse {
  enum class Kind { NotCollapsible, SingleVideo, MultiPart };
  Kind kind = Kind::NotCollapsible;
  std::vector<RawDirVideo> videos;  // the one video, or the parts in play order
};

// The leaf-folder test for the folder at dirPath: a folder collapses into one entry when it is
// readable, holds no visible subfolder, and its main videos (filterMainDirVideos) are a single
// video or form a multi-part film. Hidden entries and files that are no videos are ignored; a
// video whose information cannot be read is skipped.
LeafCollapse leafFolderCollapse(const std::string& dirPath);
// The same test on a folder's entries as readLibraryDir gives them, for callers that have read
// the folder already.
LeafCollapse leafFolderCollapse(const std::vector<DirItem>& items);

}  // namespace kelloma
