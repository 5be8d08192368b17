#include "api/listing_subtitles.h"

namespace kelloma {
namespace {

class FolderSubtitlesInCache final : public FolderSubtitles {
 public:
  // cache: the listing's snapshot, or nothing to look each video up in subsDir alone.
  FolderSubtitlesInCache(std::vector<std::string> subStems, const std::string& subsDir,
                         const SubCacheSnapshot* cache)
      : subStems_(std::move(subStems)), subsDir_(subsDir), cache_(cache) {}

  bool has(const std::string& absPath, const FileInfo& info) const override {
    // The file name of a clean path, without baseName's cleaning of the whole path again.
    std::string_view fileName = std::string_view(absPath).substr(absPath.rfind('/') + 1);
    if (matchesExternalSub(fileName, subStems_)) return true;
    return cache_ != nullptr ? hasCachedSubtitles(*cache_, absPath, info)
                             : hasCachedSubtitles(subsDir_, absPath);
  }

 private:
  std::vector<std::string> subStems_;
  const std::string& subsDir_;
  const SubCacheSnapshot* cache_;
};

}  // namespace

bool CachedSubtitleLookup::has(const std::string& absPath) const {
  return hasAnySubtitles(subsDir_, absPath);
}

std::unique_ptr<FolderSubtitles> CachedSubtitleLookup::folder(
    const std::vector<std::string>& fileNames, bool wide) const {
  if (wide && !snapshot_) snapshot_ = readSubCacheSnapshot(subsDir_);
  return std::make_unique<FolderSubtitlesInCache>(externalSubStems(fileNames), subsDir_,
                                                  wide ? &*snapshot_ : nullptr);
}

}  // namespace kelloma
