// What the headset browses: entries of one folder, all videos under a folder as one flat list,
// or all videos of all roots. Computed from the disk on every request; metadata comes only from
// the cache, so a listing never waits for ffprobe. Listings keep no state and take no lock of
// their own: the caches they read are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/library_dir.h"
#include "library/library_index.h"
#include "library/media_cache.h"
#include "library/subtitle_lookup.h"

namespace kelloma {

// What a listing reads besides the disk: the media cache, whether videos have subtitles
// (nothing when subtitles are off: no video then has subtitles), and the library's index, which
// answers for the folders below the one listed when it holds their root (without it, or until
// then, they are read from the disk).
struct ListingContext {
  MediaCache& Cache;
  const SubtitleLookup* Subs = nullptr;
  LibraryIndex* Index = nullptr;
};

// One listed item: a folder, a video, or a film in parts (PartPaths), named by its root and its
// path relative to the root. Members marked "omitted" leave the JSON when zero, empty or false.
struct Entry {
  std::string RootID;  // omitted
  std::string Name;
  std::string RelPath;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Width = 0;                   // omitted
  int64_t Height = 0;                  // omitted
  double DurationSec = 0;              // omitted
  std::string Projection;              // omitted
  int64_t ProgressMs = 0;              // omitted
  int64_t Parts = 0;                   // omitted
  int64_t VideoCount = 0;              // omitted
  bool HasSub = false;                 // omitted
  std::vector<std::string> PartPaths;  // omitted
  std::vector<double> PartDurations;   // omitted
};

// The entry of one video; nameSource gives its display name. folderSubs answers for the videos of
// its folder; without it, whether it has subtitles is looked up for this video alone.
Entry buildVideoEntry(const ListingContext& lib, const std::string& rootId, const std::string& rel,
                      const std::string& nameSource, const std::string& absPath,
                      const FileInfo& info, const FolderSubtitles* folderSubs = nullptr);
// The one entry of a leaf folder holding a single film, whole or in parts; nothing when the
// folder does not collapse.
std::optional<Entry> tryCollapseDir(const ListingContext& lib, const std::string& rootId,
                                    const std::string& rel, const std::string& dirName,
                                    const std::string& absDir, const FileInfo& dirInfo);
// Videos under the folder, a collapsed film counting once; hidden entries never count.
int64_t countVideosRecursive(const std::string& absDir);
// countVideosRecursive of the root's folder, from the index when it holds the root.
int64_t countRootVideos(const LibraryIndex* index, const RootDef& root);
// Appends every video under the folder (collapsed films once each, never folders), in the order of
// a walk.
void collectFlatVideos(const ListingContext& lib, const std::string& rootId, const std::string& rel,
                       const std::string& absDir, std::vector<Entry>& out);
// The entries of one folder: folders with videos below them (or their collapsed film) and videos.
// Fails with the system's error text when the folder cannot be read.
Result<std::vector<Entry>> listFolder(const ListingContext& lib, const std::string& rootId,
                                      const std::string& rel, const std::string& absDir);

// Flat and "all" order: newest first, ties by name in byte order.
void sortNewestFirst(std::vector<Entry>& entries);
// Folder order: folders first, each group newest first.
void sortFolderListing(std::vector<Entry>& entries);

}  // namespace kelloma
