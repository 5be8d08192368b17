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
#include "util/paths.h"

namespace kelloma {
namespace {

std::string childRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// folderSubStems, when given, are the externalSubStems of the video's folder, read once for all
// of its videos instead of once per video.
bool subtitlesExist(const Server& s, const std::string& absPath,
                    const std::vector<std::string>* folderSubStems = nullptr) {
  if (s.subs == nullptr) return false;
  if (folderSubStems == nullptr) return hasAnySubtitles(s, absPath);
  return matchesExternalSub(baseName(absPath), *folderSubStems) ||
         hasCachedSubtitles(subsCacheRoot(s), absPath);
}

Entry collapseMultiPart(Server& s, const std::string& rootId, const std::string& rel,
                        const std::string& dirName, const std::string& absDir,
                        const FileInfo& dirInfo, const std::vector<rawDirVideo>& parts) {
  Entry e;
  e.RootID = rootId;
  e.Name = cleanDisplayName(dirName);
  e.Mtime = dirInfo.ModUnix;
  double probedSum = 0;
  std::optional<VideoMeta> firstMeta;
  for (size_t i = 0; i < parts.size(); ++i) {
    const rawDirVideo& part = parts[i];
    std::string partRel = childRel(rel, part.Name);
    std::string partAbs = joinPath(absDir, part.Name);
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
    if (!e.HasSub) e.HasSub = subtitlesExist(s, partAbs);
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

ordered_json toJSON(const Entry& e) {
  ordered_json j = ordered_json::object();
  if (!e.RootID.empty()) j["rootId"] = e.RootID;
  j["name"] = e.Name;
  j["relPath"] = e.RelPath;
  j["isDir"] = e.IsDir;
  j["size"] = e.Size;
  j["mtime"] = e.Mtime;
  if (e.Width != 0) j["width"] = e.Width;
  if (e.Height != 0) j["height"] = e.Height;
  if (e.DurationSec != 0) j["durationSec"] = e.DurationSec;
  if (!e.Projection.empty()) j["projection"] = e.Projection;
  if (e.ProgressMs != 0) j["progressMs"] = e.ProgressMs;
  if (!e.ThumbURL.empty()) j["thumbUrl"] = e.ThumbURL;
  if (!e.MediaURL.empty()) j["mediaUrl"] = e.MediaURL;
  if (e.Parts != 0) j["parts"] = e.Parts;
  if (e.VideoCount != 0) j["videoCount"] = e.VideoCount;
  if (e.HasSub) j["hasSub"] = true;
  if (!e.PartPaths.empty()) j["partPaths"] = e.PartPaths;
  if (!e.PartMediaURLs.empty()) j["partMediaUrls"] = e.PartMediaURLs;
  if (!e.PartDurations.empty()) j["partDurations"] = e.PartDurations;
  return j;
}

ordered_json toJSON(const std::vector<Entry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(toJSON(e));
  return list;
}

std::string makeQueryURL(const std::string& base, const std::string& rootId,
                         const std::string& rel) {
  return base + "?path=" + queryEscape(rel) + "&root=" + queryEscape(rootId);
}

Entry buildVideoEntry(Server& s, const std::string& rootId, const std::string& rel,
                      const std::string& nameSource, const std::string& absPath,
                      const FileInfo& info, const std::vector<std::string>* folderSubStems) {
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
  e.Projection = !state.Projection.empty() ? state.Projection
                                           : detectProjection(baseName(absPath) + " " + nameSource,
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
  e.HasSub = subtitlesExist(s, absPath, folderSubStems);
  return e;
}

std::optional<Entry> tryCollapseDir(Server& s, const std::string& rootId, const std::string& rel,
                                    const std::string& dirName, const std::string& absDir,
                                    const FileInfo& dirInfo) {
  LeafCollapse leaf = leafFolderCollapse(absDir);
  switch (leaf.kind) {
    case LeafCollapse::Kind::NotCollapsible:
      return std::nullopt;
    case LeafCollapse::Kind::MultiPart:
      return collapseMultiPart(s, rootId, rel, dirName, absDir, dirInfo, leaf.videos);
    case LeafCollapse::Kind::SingleVideo:
      break;
  }
  const rawDirVideo& video = leaf.videos.front();
  // The shorter cleaned name wins: "OT_8K_60fps.mp4" in "Ocean Trip 8K" shows the folder's name.
  std::string nameSource =
      cleanDisplayName(video.Name).size() < cleanDisplayName(dirName).size() ? dirName : video.Name;
  Entry e = buildVideoEntry(s, rootId, childRel(rel, video.Name), nameSource,
                            joinPath(absDir, video.Name), video.Info.value_or(FileInfo{}));
  e.Mtime = std::max(e.Mtime, dirInfo.ModUnix);
  return e;
}

int countLeafCollapse(const std::string& absDir) {
  return leafFolderCollapse(absDir).kind == LeafCollapse::Kind::NotCollapsible ? 0 : 1;
}

int64_t countVideosRecursive(const std::string& absDir) {
  auto items = readLibraryDir(absDir);
  if (!items) return 0;
  int64_t count = 0;
  for (const auto& item : *items) {
    if (item.IsDir) {
      std::string sub = joinPath(absDir, item.Name);
      count += countLeafCollapse(sub) == 1 ? 1 : countVideosRecursive(sub);
    } else if (isVideoFile(item.Name)) {
      ++count;
    }
  }
  return count;
}

namespace {

// Adds the videos and collapsed films among a folder's items to out; every other folder goes to
// onPlainFolder with its relative and absolute path.
void addItems(Server& s, const std::string& rootId, const std::string& rel,
              const std::string& absDir, const std::vector<DirItem>& items, std::vector<Entry>& out,
              const std::function<void(const DirItem&, const std::string&, const std::string&)>&
                  onPlainFolder) {
  std::vector<std::string> fileNames;
  for (const auto& item : items) {
    if (!item.IsDir) fileNames.push_back(item.Name);
  }
  // Hidden entries are not among items, but none could belong to a visible video anyway.
  const std::vector<std::string> subStems = externalSubStems(fileNames);
  for (const auto& item : items) {
    if (!item.Info) continue;
    std::string itemRel = childRel(rel, item.Name);
    std::string itemAbs = joinPath(absDir, item.Name);
    if (item.IsDir) {
      if (auto collapsed = tryCollapseDir(s, rootId, itemRel, item.Name, itemAbs, *item.Info)) {
        out.push_back(std::move(*collapsed));
      } else {
        onPlainFolder(item, itemRel, itemAbs);
      }
    } else if (isVideoFile(item.Name)) {
      out.push_back(buildVideoEntry(s, rootId, itemRel, item.Name, itemAbs, *item.Info, &subStems));
    }
  }
}

}  // namespace

void collectFlatVideos(Server& s, const std::string& rootId, const std::string& rel,
                       const std::string& absDir, std::vector<Entry>& out) {
  auto items = readLibraryDir(absDir);
  if (!items) return;
  addItems(s, rootId, rel, absDir, *items, out,
           [&](const DirItem&, const std::string& subRel, const std::string& subAbs) {
             collectFlatVideos(s, rootId, subRel, subAbs, out);
           });
}

Result<std::vector<Entry>> listFolder(Server& s, const std::string& rootId, const std::string& rel,
                                      const std::string& absDir) {
  auto items = readLibraryDir(absDir);
  if (!items) return items.error();
  std::vector<Entry> out;
  addItems(s, rootId, rel, absDir, *items, out,
           [&](const DirItem& item, const std::string& subRel, const std::string& subAbs) {
             int64_t count = countVideosRecursive(subAbs);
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
