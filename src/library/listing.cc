#include "library/listing.h"

#include <algorithm>

#include "http/url_encoding.h"
#include "library/display_names.h"
#include "library/library_paths.h"
#include "library/media_cache.h"
#include "library/multi_part.h"
#include "library/projection.h"
#include "library/video_files.h"
#include "subtitles/sub_cache.h"

namespace kelloma {
namespace {

// The file name of a clean path, without baseName's cleaning of the whole path again.
std::string_view fileNameOf(std::string_view absPath) {
  return absPath.substr(absPath.rfind('/') + 1);
}

// Without hints the video's folder and cache directory are looked up for this one video.
bool subtitlesExist(const Server& s, const std::string& absPath, const FileInfo& info,
                    const SubtitleHints* hints) {
  if (s.subs == nullptr) return false;
  if (hints == nullptr) return hasAnySubtitles(subsCacheRoot(s.dataDir), absPath);
  if (matchesExternalSub(fileNameOf(absPath), hints->FolderSubStems)) return true;
  return hints->Cache != nullptr ? hasCachedSubtitles(*hints->Cache, absPath, info)
                                 : hasCachedSubtitles(subsCacheRoot(s.dataDir), absPath);
}

// The subtitle cache as a listing sees it; empty when subtitles are off.
SubCacheSnapshot cacheSnapshotFor(const Server& s) {
  return s.subs != nullptr ? readSubCacheSnapshot(subsCacheRoot(s.dataDir)) : SubCacheSnapshot{};
}

Entry collapseMultiPart(Server& s, const std::string& rootId, const std::string& rel,
                        const std::string& dirName, const std::string& absDir,
                        const FileInfo& dirInfo, const std::vector<rawDirVideo>& parts,
                        const SubtitleHints& hints) {
  Entry e;
  e.RootID = rootId;
  e.Name = cleanDisplayName(dirName);
  e.Mtime = dirInfo.ModUnix;
  double probedSum = 0;
  std::optional<VideoMeta> firstMeta;
  for (size_t i = 0; i < parts.size(); ++i) {
    const rawDirVideo& part = parts[i];
    std::string partRel = childRel(rel, part.Name);
    std::string partAbs = childPath(absDir, part.Name);
    FileInfo info = part.Info.value_or(FileInfo{});
    auto meta = getOrProbeMeta(s, stateKey(rootId, partRel), partAbs, info);
    if (i == 0) firstMeta = meta;
    double seconds = meta ? meta->DurationSec : 0;
    probedSum += seconds;
    e.PartPaths.push_back(partRel);
    e.PartMediaURLs.push_back(makeQueryURL("/api/media", rootId, partRel));
    e.PartDurations.push_back(seconds);
    e.Size += info.Size;
    e.Mtime = std::max(e.Mtime, info.ModUnix);
    if (!e.HasSub) e.HasSub = subtitlesExist(s, partAbs, info, &hints);
  }
  const std::string& firstRel = e.PartPaths.front();
  VideoState state = getVideoState(s, stateKey(rootId, firstRel));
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
  e.ThumbURL = makeQueryURL("/api/thumb", rootId, firstRel);
  e.MediaURL = e.PartMediaURLs.front();
  e.Parts = static_cast<int64_t>(parts.size());
  return e;
}

}  // namespace

void writeEntryJSON(JSONWriter& out, const Entry& e) {
  out.beginObject();
  if (!e.RootID.empty()) out.member("rootId", e.RootID);
  out.member("name", e.Name);
  out.member("relPath", e.RelPath);
  out.member("isDir", e.IsDir);
  out.member("size", e.Size);
  out.member("mtime", e.Mtime);
  if (e.Width != 0) out.member("width", e.Width);
  if (e.Height != 0) out.member("height", e.Height);
  if (e.DurationSec != 0) out.member("durationSec", e.DurationSec);
  if (!e.Projection.empty()) out.member("projection", e.Projection);
  if (e.ProgressMs != 0) out.member("progressMs", e.ProgressMs);
  if (!e.ThumbURL.empty()) out.member("thumbUrl", e.ThumbURL);
  if (!e.MediaURL.empty()) out.member("mediaUrl", e.MediaURL);
  if (e.Parts != 0) out.member("parts", e.Parts);
  if (e.VideoCount != 0) out.member("videoCount", e.VideoCount);
  if (e.HasSub) out.member("hasSub", true);
  if (!e.PartPaths.empty()) out.member("partPaths", e.PartPaths);
  if (!e.PartMediaURLs.empty()) out.member("partMediaUrls", e.PartMediaURLs);
  if (!e.PartDurations.empty()) out.member("partDurations", e.PartDurations);
  out.endObject();
}

void writeEntriesJSON(JSONWriter& out, const std::vector<Entry>& entries) {
  out.beginArray();
  for (const auto& e : entries) writeEntryJSON(out, e);
  out.endArray();
}

std::string makeQueryURL(const std::string& base, const std::string& rootId,
                         const std::string& rel) {
  return base + "?path=" + queryEscape(rel) + "&root=" + queryEscape(rootId);
}

Entry buildVideoEntry(Server& s, const std::string& rootId, const std::string& rel,
                      const std::string& nameSource, const std::string& absPath,
                      const FileInfo& info, const SubtitleHints* hints) {
  std::string key = stateKey(rootId, rel);
  auto meta = getOrProbeMeta(s, key, absPath, info).value_or(VideoMeta{});
  VideoState state = getVideoState(s, key);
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
  e.ThumbURL = makeQueryURL("/api/thumb", rootId, rel);
  e.MediaURL = makeQueryURL("/api/media", rootId, rel);
  e.Parts = 1;
  e.HasSub = subtitlesExist(s, absPath, info, hints);
  return e;
}

namespace {

// The external subtitle stems of a folder's files (see externalSubStems).
std::vector<std::string> folderSubStemsOf(const std::vector<DirItem>& items) {
  std::vector<std::string> fileNames;
  for (const auto& item : items) {
    if (!item.IsDir) fileNames.push_back(item.Name);
  }
  // Hidden entries are not among items, but none could belong to a visible video anyway.
  return externalSubStems(fileNames);
}

// tryCollapseDir on the folder's entries, read by the caller; cache as in SubtitleHints.
std::optional<Entry> collapseLeaf(Server& s, const std::string& rootId, const std::string& rel,
                                  const std::string& dirName, const std::string& absDir,
                                  const FileInfo& dirInfo, const std::vector<DirItem>& items,
                                  const SubCacheSnapshot* cache) {
  LeafCollapse leaf = leafFolderCollapse(items);
  if (leaf.kind == LeafCollapse::Kind::NotCollapsible) return std::nullopt;
  const std::vector<std::string> subStems = folderSubStemsOf(items);
  const SubtitleHints hints{subStems, cache};
  if (leaf.kind == LeafCollapse::Kind::MultiPart) {
    return collapseMultiPart(s, rootId, rel, dirName, absDir, dirInfo, leaf.videos, hints);
  }
  const rawDirVideo& video = leaf.videos.front();
  // The shorter cleaned name wins: "OT_8K_60fps.mp4" in "Ocean Trip 8K" shows the folder's name.
  std::string nameSource =
      cleanDisplayName(video.Name).size() < cleanDisplayName(dirName).size() ? dirName : video.Name;
  Entry e = buildVideoEntry(s, rootId, childRel(rel, video.Name), nameSource,
                            childPath(absDir, video.Name), video.Info.value_or(FileInfo{}), &hints);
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
void addVideoItem(Server& s, const std::string& rootId, const WalkFolder& folder,
                  const DirItem& item, const SubtitleHints& hints, std::vector<Entry>& out) {
  if (item.IsDir || !item.Info || !isVideoFile(item.Name)) return;
  out.push_back(buildVideoEntry(s, rootId, childRel(folder.Rel, item.Name), item.Name,
                                childPath(folder.Abs, item.Name), *item.Info, &hints));
}

// tryCollapseDir on a folder a walk has read.
std::optional<Entry> collapseWalked(Server& s, const std::string& rootId, const WalkFolder& f,
                                    const SubCacheSnapshot& cache) {
  return collapseLeaf(s, rootId, f.Rel, f.Name, f.Abs, f.Info, f.Items, &cache);
}

}  // namespace

std::optional<Entry> tryCollapseDir(Server& s, const std::string& rootId, const std::string& rel,
                                    const std::string& dirName, const std::string& absDir,
                                    const FileInfo& dirInfo) {
  auto items = readLibraryDir(absDir);
  if (!items) return std::nullopt;
  // One folder's few videos: reading the whole subtitle cache's folder list would cost more.
  return collapseLeaf(s, rootId, rel, dirName, absDir, dirInfo, *items, nullptr);
}

int64_t countVideosRecursive(const std::string& absDir) {
  int64_t count = 0;
  walkLibrary(absDir, "", countVideos(count));
  return count;
}

void collectFlatVideos(Server& s, const std::string& rootId, const std::string& rel,
                       const std::string& absDir, std::vector<Entry>& out) {
  const SubCacheSnapshot cache = cacheSnapshotFor(s);
  walkLibrary(absDir, rel, [&](const WalkFolder& f) {
    if (!f.Origin) {
      if (auto collapsed = collapseWalked(s, rootId, f, cache)) {
        out.push_back(std::move(*collapsed));
        return false;
      }
    }
    const std::vector<std::string> subStems = folderSubStemsOf(f.Items);
    const SubtitleHints hints{subStems, &cache};
    for (const auto& item : f.Items) addVideoItem(s, rootId, f, item, hints, out);
    return true;
  });
}

Result<std::vector<Entry>> listFolder(Server& s, const std::string& rootId, const std::string& rel,
                                      const std::string& absDir) {
  auto items = readLibraryDir(absDir);
  if (!items) return items.error();
  const std::optional<FileInfo> listedInfo = readFileInfo(absDir);
  const WalkFolder listed{rel, absDir, "", listedInfo.value_or(FileInfo{}), std::move(*items),
                          true};
  const SubCacheSnapshot cache = cacheSnapshotFor(s);
  const std::vector<std::string> subStems = folderSubStemsOf(listed.Items);
  const SubtitleHints hints{subStems, &cache};
  std::vector<Entry> out;
  for (const auto& item : listed.Items) {
    if (!item.IsDir) {
      addVideoItem(s, rootId, listed, item, hints, out);
      continue;
    }
    auto sub = readWalkFolder(childPath(absDir, item.Name), childRel(rel, item.Name), item.Name,
                              *item.Info);
    if (!sub) continue;  // nothing to show from a folder that cannot be read
    if (auto collapsed = collapseWalked(s, rootId, *sub, cache)) {
      out.push_back(std::move(*collapsed));
      continue;
    }
    // Each count is a walk of its own, begun below the listed folder: a link back up to it counts
    // nothing and is not shown.
    FoldersSeen seen;
    if (listedInfo) seen.enter(*listedInfo);
    sub->Origin = true;
    int64_t count = 0;
    walkLibrary(*sub, seen, countVideos(count));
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
