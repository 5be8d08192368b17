#include "library/listing.h"

#include <algorithm>

#include "library/display_names.h"
#include "library/library_paths.h"
#include "library/media_cache.h"
#include "library/multi_part.h"
#include "library/projection.h"
#include "library/video_files.h"

namespace kelloma {
namespace {

// The file name of a clean path, without baseName's cleaning of the whole path again.
std::string_view fileNameOf(std::string_view absPath) {
  return absPath.substr(absPath.rfind('/') + 1);
}

// Without folderSubs the video is looked up alone.
bool subtitlesExist(const ListingContext& lib, const std::string& absPath, const FileInfo& info,
                    const FolderSubtitles* folderSubs) {
  if (lib.Subs == nullptr) return false;
  return folderSubs != nullptr ? folderSubs->has(absPath, info) : lib.Subs->has(absPath);
}

Entry collapseMultiPart(const ListingContext& lib, const std::string& rootId,
                        const std::string& rel, const std::string& dirName,
                        const std::string& absDir, const FileInfo& dirInfo,
                        const std::vector<RawDirVideo>& parts, const FolderSubtitles* folderSubs) {
  Entry e;
  e.RootID = rootId;
  e.Name = cleanDisplayName(dirName);
  e.Mtime = dirInfo.ModUnix;
  double probedSum = 0;
  std::optional<VideoMeta> firstMeta;
  for (size_t i = 0; i < parts.size(); ++i) {
    const RawDirVideo& part = parts[i];
    std::string partRel = childRel(rel, part.Name);
    std::string partAbs = childPath(absDir, part.Name);
    FileInfo info = part.Info.value_or(FileInfo{});
    auto meta = lib.Cache.getOrProbeMeta(stateKey(rootId, partRel), partAbs, info);
    if (i == 0) firstMeta = meta;
    double seconds = meta ? meta->DurationSec : 0;
    probedSum += seconds;
    e.PartPaths.push_back(partRel);
    e.PartDurations.push_back(seconds);
    e.Size += info.Size;
    e.Mtime = std::max(e.Mtime, info.ModUnix);
    if (!e.HasSub) e.HasSub = subtitlesExist(lib, partAbs, info, folderSubs);
  }
  const std::string& firstRel = e.PartPaths.front();
  VideoState state = lib.Cache.getVideoState(stateKey(rootId, firstRel));
  if (firstMeta) {
    e.Width = firstMeta->Width;
    e.Height = firstMeta->Height;
  }
  e.DurationSec = probedSum;
  if (e.DurationSec == 0 && state.DurationMs > 0) e.DurationSec = state.DurationMs / 1000.0;
  e.Projection = !state.Projection.empty()
                     ? state.Projection
                     : detectProjection(dirName + " " + parts.front().Name, e.Width, e.Height);
  e.ProgressMs = state.ProgressMs;
  e.RelPath = firstRel;
  e.Parts = static_cast<int64_t>(parts.size());
  return e;
}

}  // namespace

Entry buildVideoEntry(const ListingContext& lib, const std::string& rootId, const std::string& rel,
                      const std::string& nameSource, const std::string& absPath,
                      const FileInfo& info, const FolderSubtitles* folderSubs) {
  std::string key = stateKey(rootId, rel);
  auto meta = lib.Cache.getOrProbeMeta(key, absPath, info).value_or(VideoMeta{});
  VideoState state = lib.Cache.getVideoState(key);
  Entry e;
  e.RootID = rootId;
  e.Name = cleanDisplayName(nameSource);
  e.RelPath = rel;
  e.Size = info.Size;
  e.Mtime = info.ModUnix;
  e.Width = meta.Width;
  e.Height = meta.Height;
  e.Projection = !state.Projection.empty()
                     ? state.Projection
                     : detectProjection(std::string(fileNameOf(absPath)) + " " + nameSource,
                                        meta.Width, meta.Height);
  if (meta.DurationSec > 0) {
    e.DurationSec = meta.DurationSec;
  } else if (state.DurationMs > 0) {
    e.DurationSec = state.DurationMs / 1000.0;
  }
  e.ProgressMs = state.ProgressMs;
  e.Parts = 1;
  e.HasSub = subtitlesExist(lib, absPath, info, folderSubs);
  return e;
}

namespace {

// The subtitle answers for the videos among a folder's items (see SubtitleLookup::folder);
// nothing when subtitles are off.
std::unique_ptr<FolderSubtitles> folderSubtitlesOf(const ListingContext& lib,
                                                   const std::vector<DirItem>& items, bool wide) {
  if (lib.Subs == nullptr) return nullptr;
  std::vector<std::string> fileNames;
  for (const auto& item : items) {
    if (!item.IsDir) fileNames.push_back(item.Name);
  }
  // Hidden entries are not among items, but none could belong to a visible video anyway.
  return lib.Subs->folder(fileNames, wide);
}

// tryCollapseDir on the folder's entries, read by the caller; wide as in SubtitleLookup::folder.
std::optional<Entry> collapseLeaf(const ListingContext& lib, const std::string& rootId,
                                  const std::string& rel, const std::string& dirName,
                                  const std::string& absDir, const FileInfo& dirInfo,
                                  const std::vector<DirItem>& items, bool wide) {
  LeafCollapse leaf = leafFolderCollapse(items);
  if (leaf.kind == LeafCollapse::Kind::NotCollapsible) return std::nullopt;
  const auto folderSubs = folderSubtitlesOf(lib, items, wide);
  if (leaf.kind == LeafCollapse::Kind::MultiPart) {
    return collapseMultiPart(lib, rootId, rel, dirName, absDir, dirInfo, leaf.videos,
                             folderSubs.get());
  }
  const RawDirVideo& video = leaf.videos.front();
  // The shorter cleaned name wins: "OT_8K_60fps.mp4" in "Ocean Trip 8K" shows the folder's name.
  std::string nameSource =
      cleanDisplayName(video.Name).size() < cleanDisplayName(dirName).size() ? dirName : video.Name;
  Entry e = buildVideoEntry(lib, rootId, childRel(rel, video.Name), nameSource,
                            childPath(absDir, video.Name), video.Info.value_or(FileInfo{}),
                            folderSubs.get());
  e.Mtime = std::max(e.Mtime, dirInfo.ModUnix);
  return e;
}

// Counts into count the videos of each folder a walk enters; a folder below the walk's origin
// that collapses into one film counts once and is not entered.
WalkStep countVideos(int64_t& count) {
  return [&count](const WalkFolder& f) {
    if (!f.Origin && leafFolderCollapse(f.Items).kind != LeafCollapse::Kind::NotCollapsible) {
      ++count;
      return false;
    }
    for (const auto& item : f.Items) {
      if (!item.IsDir && isVideoFile(item.Name)) ++count;
    }
    return true;
  };
}

// Adds the entry of a video file among the folder's items; other files add nothing.
void addVideoItem(const ListingContext& lib, const std::string& rootId, const WalkFolder& folder,
                  const DirItem& item, const FolderSubtitles* folderSubs, std::vector<Entry>& out) {
  if (item.IsDir || !item.Info || !isVideoFile(item.Name)) return;
  out.push_back(buildVideoEntry(lib, rootId, childRel(folder.Rel, item.Name), item.Name,
                                childPath(folder.Abs, item.Name), *item.Info, folderSubs));
}

// tryCollapseDir on a folder a walk has read.
std::optional<Entry> collapseWalked(const ListingContext& lib, const std::string& rootId,
                                    const WalkFolder& f) {
  return collapseLeaf(lib, rootId, f.Rel, f.Name, f.Abs, f.Info, f.Items, true);
}

}  // namespace

std::optional<Entry> tryCollapseDir(const ListingContext& lib, const std::string& rootId,
                                    const std::string& rel, const std::string& dirName,
                                    const std::string& absDir, const FileInfo& dirInfo) {
  auto items = readLibraryDir(absDir);
  if (!items) return std::nullopt;
  // One folder's few videos: reading what a wide listing shares would cost more than it saves.
  return collapseLeaf(lib, rootId, rel, dirName, absDir, dirInfo, *items, false);
}

int64_t countVideosRecursive(const std::string& absDir) {
  int64_t count = 0;
  walkLibrary(absDir, "", countVideos(count));
  return count;
}

int64_t countRootVideos(const LibraryIndex* index, const RootDef& root) {
  if (index != nullptr) {
    if (auto counted = index->countVideos(root.ID, root.Dir)) return *counted;
  }
  return countVideosRecursive(root.Dir);
}

void collectFlatVideos(const ListingContext& lib, const std::string& rootId, const std::string& rel,
                       const std::string& absDir, std::vector<Entry>& out) {
  const WalkStep step = [&](const WalkFolder& f) {
    if (!f.Origin) {
      if (auto collapsed = collapseWalked(lib, rootId, f)) {
        out.push_back(std::move(*collapsed));
        return false;
      }
    }
    const auto folderSubs = folderSubtitlesOf(lib, f.Items, true);
    for (const auto& item : f.Items) addVideoItem(lib, rootId, f, item, folderSubs.get(), out);
    return true;
  };
  if (lib.Index == nullptr || !lib.Index->walk(rootId, rel, absDir, step))
    walkLibrary(absDir, rel, step);
}

Result<std::vector<Entry>> listFolder(const ListingContext& lib, const std::string& rootId,
                                      const std::string& rel, const std::string& absDir) {
  auto items = readLibraryDir(absDir);
  if (!items) return items.error();
  const std::optional<FileInfo> listedInfo = readFileInfo(absDir);
  const WalkFolder listed{rel, absDir, "", listedInfo.value_or(FileInfo{}), std::move(*items),
                          true};
  // What the headset opens is read from the disk; the index learns from it when it was behind.
  if (lib.Index != nullptr && listedInfo)
    lib.Index->noteFolderRead(rootId, rel, absDir, *listedInfo, listed.Items);
  const auto folderSubs = folderSubtitlesOf(lib, listed.Items, true);
  std::vector<Entry> out;
  for (const auto& item : listed.Items) {
    if (!item.IsDir) {
      addVideoItem(lib, rootId, listed, item, folderSubs.get(), out);
      continue;
    }
    const std::string subAbs = childPath(absDir, item.Name);
    const std::string subRel = childRel(rel, item.Name);
    LibraryIndex::Subfolder indexed;
    const bool fromIndex = lib.Index != nullptr && listedInfo &&
                           lib.Index->subfolder(rootId, absDir, *listedInfo, subAbs, subRel,
                                                item.Name, *item.Info, indexed);
    auto sub = fromIndex ? std::move(indexed.Folder)
                         : readWalkFolder(subAbs, subRel, item.Name, *item.Info);
    if (!sub) continue;  // nothing to show from a folder that cannot be read
    if (auto collapsed = collapseWalked(lib, rootId, *sub)) {
      out.push_back(std::move(*collapsed));
      continue;
    }
    int64_t count = indexed.Count;
    if (!fromIndex) {
      // Each count is a walk of its own, begun below the listed folder: a link back up to it
      // counts nothing and is not shown.
      FoldersSeen seen;
      if (listedInfo) seen.enter(*listedInfo, absDir);
      sub->Origin = true;
      walkLibrary(*sub, seen, countVideos(count));
    }
    if (count == 0) continue;  // nothing to watch below it
    Entry folder;
    folder.RootID = rootId;
    folder.Name = item.Name;
    folder.RelPath = sub->Rel;
    folder.IsDir = true;
    folder.Mtime = item.Info->ModUnix;
    folder.VideoCount = count;
    out.push_back(std::move(folder));
  }
  sortFolderListing(out);
  return out;
}

void sortNewestFirst(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Mtime != b.Mtime) return a.Mtime > b.Mtime;
    return a.Name < b.Name;
  });
}

void sortFolderListing(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Mtime > b.Mtime;
  });
}

}  // namespace kelloma
