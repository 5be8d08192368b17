// Whether a listed video has subtitles. The library does not know where subtitles live: whoever
// asks for a listing passes a lookup in, one object per listing, used on the listing's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/library_dir.h"

namespace kelloma {

// The answers for the videos of one folder, prepared once from the folder's file names.
class FolderSubtitles {
 public:
  virtual ~FolderSubtitles() = default;
  // absPath is a video among the folder's files, info its information as the listing read it.
  virtual bool has(const std::string& absPath, const FileInfo& info) const = 0;
};

class SubtitleLookup {
 public:
  virtual ~SubtitleLookup() = default;
  // One video alone, its folder not read by the caller.
  virtual bool has(const std::string& absPath) const = 0;
  // The answers for the videos of a folder whose files are fileNames. wide: the listing covers
  // whole folders, so what all their videos share is read once, at the first such call, and kept
  // for the rest of this lookup's listing; otherwise each video is looked up alone, the cheaper
  // way for one folder's few videos.
  virtual std::unique_ptr<FolderSubtitles> folder(const std::vector<std::string>& fileNames,
                                                  bool wide) const = 0;
};

}  // namespace kelloma
