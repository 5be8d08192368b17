// The listing's subtitle lookup over the subtitle cache and the subtitle files beside the videos.
// One lookup serves one request on that request's thread; it is not shared.
#pragma once

#include <optional>
#include <string>

#include "library/subtitle_lookup.h"
#include "subtitles/sub_cache.h"

namespace kelloma {

// One listing's lookup: external subtitle files beside the video, or generated ones in the cache
// under subsDir. A wide listing reads the cache's folder list once and answers from it, so a cache
// folder made during the listing is not seen.
class CachedSubtitleLookup final : public SubtitleLookup {
 public:
  explicit CachedSubtitleLookup(std::string subsDir) : subsDir_(std::move(subsDir)) {}

  bool has(const std::string& absPath) const override;
  std::unique_ptr<FolderSubtitles> folder(const std::vector<std::string>& fileNames,
                                          bool wide) const override;

 private:
  std::string subsDir_;
  // Read at the first wide folder; one listing runs on one thread.
  mutable std::optional<SubCacheSnapshot> snapshot_;
};

}  // namespace kelloma
