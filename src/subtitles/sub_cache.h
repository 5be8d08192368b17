// The per-video subtitle cache: one directory per content fingerprint under the data directory's
// "subs" folder, holding the generated cue lists, their SRT forms and "meta.json". The only state
// is the memory of file fingerprints (computeFileFingerprint), guarded by a lock of its own and
// safe to use from any thread; every file in a cache directory is replaced whole by rename, so a
// reader sees either the old or the new version of each file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "library/library_dir.h"
#include "util/json.h"
#include "util/result.h"

namespace kelloma {

// File names inside a cache directory. LANG is the target-language setting, inserted unchanged;
// a caller that takes the language from a request must keep path separators out of it.
inline constexpr char kSubCacheMetaFile[] = "meta.json";
inline constexpr char kOrigCuesFile[] = "cues.orig.json";
inline constexpr char kOrigSrtFile[] = "asr.orig.srt";
std::string translatedCuesFile(std::string_view lang);  // "cues.tr.LANG.json"
std::string translatedSrtFile(std::string_view lang);   // "tr.LANG.srt"
std::string bilingualCuesFile(std::string_view lang);   // "cues.bi.LANG.json"
std::string bilingualSrtFile(std::string_view lang);    // "bi.LANG.srt"

// The content of "meta.json".
struct SubCacheMeta {
  std::string Fingerprint;  // equal to the directory name
  std::string PartName;     // the video's file name when the cache was written
  std::string SourceLang;
  std::string TargetLang;  // the LANG of the translated and bilingual files
  std::string Model;       // the speech-recognition model setting
  int64_t Rev = 0;         // grows at every flush; a run starts from its start time
  bool Complete = false;   // written after every chunk was processed
  int64_t CoveredMs = 0;   // largest chunk end so far; the duration in the final flush
  int64_t UpdatedAt = 0;   // Unix seconds of the write

  bool operator==(const SubCacheMeta&) const = default;
};

ordered_json toJSON(const SubCacheMeta& meta);
// Reads the members leniently (names matched without regard to case, unknown ones ignored);
// fails on a member of the wrong type or text that is no JSON object.
Result<SubCacheMeta> subCacheMetaFromJSON(std::string_view text);
// Reads "meta.json" of a cache directory.
Result<SubCacheMeta> readSubCacheMeta(const std::string& cacheDir);
// Writes "meta.json" into a cache directory (indented by two spaces, atomically replaced).
Status writeSubCacheMeta(const std::string& cacheDir, const SubCacheMeta& meta);

// 20 lower-case hex digits: the start of the SHA-256 of the file's size in decimal and "|",
// its first 64 KiB and, when it is larger than that, its last 64 KiB. Fails only when the file
// cannot be opened or its size read; read errors afterwards just hash fewer bytes. Remembered in
// memory per path while the file keeps its size, modification time and inode.
Result<std::string> computeFileFingerprint(const std::string& path);
// The same for a caller that has just read the file's information (readLibraryDir): a
// fingerprint remembered for that very version of the file is returned without touching it.
Result<std::string> computeFileFingerprint(const std::string& path, const FileInfo& seen);

// The cache root: "subs" inside the data directory.
std::string subsCacheRoot(const std::string& dataDir);

struct SubCacheDir {
  std::string Fingerprint;
  std::string Dir;
};
// The fingerprint of a video and its cache directory under subsDir; the directory is not
// created (the writer creates it).
Result<SubCacheDir> cacheDirForFile(const std::string& subsDir, const std::string& videoPath);

// True when the video's folder holds a non-folder entry with a subtitle extension whose name
// without extension, ignoring letter case, equals the video's or continues it with ".". An
// unreadable folder gives false.
bool hasExternalSubFile(const std::string& videoPath);
// The same rule in two steps for callers that read the folder anyway: the lower-cased names
// without extension of the subtitle files among a folder's non-folder entries, then whether one
// of them belongs to the video named videoName.
std::vector<std::string> externalSubStems(const std::vector<std::string>& fileNames);
bool matchesExternalSub(std::string_view videoName, const std::vector<std::string>& subStems);

// True when the video's cache directory has "cues.orig.json" (its content is not read). A video
// that cannot be fingerprinted has no cached subtitles.
bool hasCachedSubtitles(const std::string& subsDir, const std::string& videoPath);

// The cache's folder names, read once for a listing of many videos: a video whose fingerprint
// has no folder then costs no file access for the cache, and while the cache is empty no
// fingerprint is computed at all. A missing or unreadable cache reads as empty.
struct SubCacheSnapshot {
  std::string SubsDir;
  std::unordered_set<std::string> Fingerprints;
};
SubCacheSnapshot readSubCacheSnapshot(const std::string& subsDir);
// hasCachedSubtitles for a video of a listing that read cache before and the video's information
// (seen) just now; a cache folder made since the snapshot is not seen.
bool hasCachedSubtitles(const SubCacheSnapshot& cache, const std::string& videoPath,
                        const FileInfo& seen);

// True when hasExternalSubFile or hasCachedSubtitles holds.
bool hasAnySubtitles(const std::string& subsDir, const std::string& videoPath);

}  // namespace kelloma
