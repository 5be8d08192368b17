#include "library/listing.h"

#include <algorithm>
#include <functional>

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

std::string childRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// The path of an entry of the folder absDir. Entry names hold no separator and are never "." or
// "..", so the path needs no cleaning: for a listing, joinPath's cleaning of the whole path again
// for every entry is a cost worth saving.
std::string childAbs(const std::string& absDir, const std::string& name) {
  return absDir.ends_with('/') ? absDir + name : absDir + "/" + name;
}

// The file name of a clean path, without baseName's cleaning of the whole path again.
std::string_view fileNameOf(std::string_view absPath) {
  return absPath.substr(absPath.rfind('/') + 1);
}

// Without hints the video's folder and cache directory are looked up for this one video.
bool subtitlesExist(const Server& s, const std::string& absPath, const FileInfo& info,
                    const SubtitleHints* hints) {
  if (s.subs == nullptr) return false;
  if (hints == nullptr) return hasAnySubtitles(s, absPath);
  if (matchesExternalSub(fileNameOf(absPath), hints->FolderSubStems)) return true;
  return hints->Cache != nullptr ? hasCachedSubtitles(*hints->Cache, absPath, info)
                                 : hasCachedSubtitles(subsCacheRoot(s), absPath);
}

// The subtitle cache as a listing sees it; empty when subtitles are off.
SubCacheSnapshot cacheSnapshotFor(const Server& s) {
  return s.subs != nullptr ? readSubCacheSnapshot(subsCacheRoot(s)) : SubCacheSnapshot{};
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
    std::string partAbs = childAbs(absDir, part.Name);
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
                            childAbs(absDir, video.Name), video.Info.value_or(FileInfo{}), &hints);
  e.Mtime = std::max(e.Mtime, dirInfo.ModUnix);
  return e;
}

int64_t countVideosIn(const std::string& absDir, const std::vector<DirItem>& items) {
  int64_t count = 0;
  for (const auto& item : items) {
    if (item.IsDir) {
      std::string sub = childAbs(absDir, item.Name);
      auto subItems = readLibraryDir(sub);
      if (!subItems) continue;
      bool collapses = leafFolderCollapse(*subItems).kind != LeafCollapse::Kind::NotCollapsible;
      count += collapses ? 1 : countVideosIn(sub, *subItems);
    } else if (isVideoFile(item.Name)) {
      ++count;
    }
  }
  return count;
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
  auto items = readLibraryDir(absDir);
  return items ? countVideosIn(absDir, *items) : 0;
}

namespace {

// Adds the videos and collapsed films among a folder's items to out; every other readable folder
// goes to onPlainFolder with its relative and absolute path and its own items. Each folder is
// read once.
void addItems(Server& s, const std::string& rootId, const std::string& rel,
              const std::string& absDir, const std::vector<DirItem>& items,
              const SubCacheSnapshot& cache, std::vector<Entry>& out,
              const std::function<void(const DirItem&, const std::string&, const std::string&,
                                       const std::vector<DirItem>&)>& onPlainFolder) {
  const std::vector<std::string> subStems = folderSubStemsOf(items);
  const SubtitleHints hints{subStems, &cache};
  for (const auto& item : items) {
    if (!item.Info) continue;
    std::string itemRel = childRel(rel, item.Name);
    std::string itemAbs = childAbs(absDir, item.Name);
    if (item.IsDir) {
      auto subItems = readLibraryDir(itemAbs);
      if (!subItems) continue;  // nothing to show from a folder that cannot be read
      if (auto collapsed =
              collapseLeaf(s, rootId, itemRel, item.Name, itemAbs, *item.Info, *subItems, &cache)) {
        out.push_back(std::move(*collapsed));
      } else {
        onPlainFolder(item, itemRel, itemAbs, *subItems);
      }
    } else if (isVideoFile(item.Name)) {
      out.push_back(buildVideoEntry(s, rootId, itemRel, item.Name, itemAbs, *item.Info, &hints));
    }
  }
}

void collectFlatFrom(Server& s, const std::string& rootId, const std::string& rel,
                     const std::string& absDir, const std::vector<DirItem>& items,
                     const SubCacheSnapshot& cache, std::vector<Entry>& out) {
  addItems(s, rootId, rel, absDir, items, cache, out,
           [&](const DirItem&, const std::string& subRel, const std::string& subAbs,
               const std::vector<DirItem>& subItems) {
             collectFlatFrom(s, rootId, subRel, subAbs, subItems, cache, out);
           });
}

}  // namespace

void collectFlatVideos(Server& s, const std::string& rootId, const std::string& rel,
                       const std::string& absDir, std::vector<Entry>& out) {
  auto items = readLibraryDir(absDir);
  if (items) collectFlatFrom(s, rootId, rel, absDir, *items, cacheSnapshotFor(s), out);
}

Result<std::vector<Entry>> listFolder(Server& s, const std::string& rootId, const std::string& rel,
                                      const std::string& absDir) {
  auto items = readLibraryDir(absDir);
  if (!items) return items.error();
  std::vector<Entry> out;
  addItems(s, rootId, rel, absDir, *items, cacheSnapshotFor(s), out,
           [&](const DirItem& item, const std::string& subRel, const std::string& subAbs,
               const std::vector<DirItem>& subItems) {
             int64_t count = countVideosIn(subAbs, subItems);
             if (count == 0) return;  // nothing to watch below it
             Entry folder;
             folder.RootID = rootId;
             folder.Name = item.Name;
             folder.RelPath = subRel;
             folder.IsDir = true;
             folder.Mtime = item.Info->ModUnix;
             folder.VideoCount = count;
             out.push_back(std::move(folder));
           });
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
