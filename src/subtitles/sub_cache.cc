#include "subtitles/sub_cache.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "subtitles/subtitle_formats.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Size of each of the two windows a fingerprint reads.
constexpr size_t kFingerprintWindow = 65536;
constexpr size_t kFingerprintHexLen = 20;

// Fingerprints computed before, by path. An entry holds while the file keeps its size, its
// modification time (to the nanosecond) and its inode: the rule of the metadata cache, a little
// stricter. Listings ask for the fingerprint of every video, and hashing each one anew would cost
// two reads and a digest per video per listing.
class FingerprintMemo {
 public:
  std::optional<std::string> find(const std::string& path, const FileInfo& look) {
    MutexLock lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !(it->second.look == look)) return std::nullopt;
    return it->second.hex;
  }
  void store(const std::string& path, const FileInfo& look, const std::string& hex) {
    MutexLock lock(mu_);
    if (byPath_.size() >= kMaxEntries) byPath_.clear();
    byPath_[path] = Entry{look, hex};
  }

 private:
  struct Entry {
    FileInfo look;  // what must stay the same for the fingerprint to hold
    std::string hex;
  };
  static constexpr size_t kMaxEntries = 200000;  // far beyond any library; bounds the memory
  Mutex mu_;
  std::unordered_map<std::string, Entry> byPath_ GUARDED_BY(mu_);
};

FingerprintMemo& fingerprintMemo() {
  static auto* memo = new FingerprintMemo;  // never destroyed: background tasks may outlive main
  return *memo;
}

bool holdsOrigCues(const std::string& cacheDir) {
  return readFileInfo(joinPath(cacheDir, kOrigCuesFile)).has_value();
}

}  // namespace

std::string translatedCuesFile(std::string_view lang) {
  return "cues.tr." + std::string(lang) + ".json";
}
std::string translatedSrtFile(std::string_view lang) { return "tr." + std::string(lang) + ".srt"; }
std::string bilingualCuesFile(std::string_view lang) {
  return "cues.bi." + std::string(lang) + ".json";
}
std::string bilingualSrtFile(std::string_view lang) { return "bi." + std::string(lang) + ".srt"; }

ordered_json toJSON(const SubCacheMeta& m) {
  return ordered_json{
      {"fingerprint", m.Fingerprint}, {"partName", m.PartName},   {"sourceLang", m.SourceLang},
      {"targetLang", m.TargetLang},   {"model", m.Model},         {"rev", m.Rev},
      {"complete", m.Complete},       {"coveredMs", m.CoveredMs}, {"updatedAt", m.UpdatedAt}};
}

Result<SubCacheMeta> subCacheMetaFromJSON(std::string_view text) {
  auto j = parseFirstJSONValue(text);
  if (!j) return j.error();
  SubCacheMeta m;
  if (!j->is_object() || !readMember(*j, "fingerprint", m.Fingerprint) ||
      !readMember(*j, "partName", m.PartName) || !readMember(*j, "sourceLang", m.SourceLang) ||
      !readMember(*j, "targetLang", m.TargetLang) || !readMember(*j, "model", m.Model) ||
      !readMember(*j, "rev", m.Rev) || !readMember(*j, "complete", m.Complete) ||
      !readMember(*j, "coveredMs", m.CoveredMs) || !readMember(*j, "updatedAt", m.UpdatedAt)) {
    return Error("meta.json: malformed");
  }
  return m;
}

Result<SubCacheMeta> readSubCacheMeta(const std::string& cacheDir) {
  auto text = readFile(joinPath(cacheDir, kSubCacheMetaFile));
  if (!text) return text.error();
  return subCacheMetaFromJSON(*text);
}

Status writeSubCacheMeta(const std::string& cacheDir, const SubCacheMeta& meta) {
  return writeFileAtomic(joinPath(cacheDir, kSubCacheMetaFile), encodeJSON(toJSON(meta), 2));
}

Result<std::string> computeFileFingerprint(const std::string& path) {
  // A remembered fingerprint costs one stat; opening the file waits for a miss.
  if (auto seen = readFileInfo(path)) {
    if (auto hex = fingerprintMemo().find(path, *seen)) return *hex;
  }
  auto file = ReadOnlyFile::open(path);
  if (!file) return file.error();
  auto info = file->info();
  if (!info) return info.error();
  auto size = static_cast<uint64_t>(info->Size);

  Sha256 digest;
  digest.update(std::to_string(size) + "|");
  std::vector<char> buf(kFingerprintWindow);
  auto n = file->readAt(0, buf.data(), buf.size());
  digest.update(std::string_view(buf.data(), n ? *n : 0));
  if (size > kFingerprintWindow) {
    n = file->readAt(size - kFingerprintWindow, buf.data(), buf.size());
    digest.update(std::string_view(buf.data(), n ? *n : 0));
  }
  std::string hex = digest.finishHex().substr(0, kFingerprintHexLen);
  fingerprintMemo().store(path, *info, hex);
  return hex;
}

std::string subsCacheRoot(const std::string& dataDir) { return joinPath(dataDir, "subs"); }

Result<std::string> computeFileFingerprint(const std::string& path, const FileInfo& seen) {
  if (auto hex = fingerprintMemo().find(path, seen)) return *hex;
  return computeFileFingerprint(path);
}

Result<SubCacheDir> cacheDirForFile(const std::string& subsDir, const std::string& videoPath) {
  auto fp = computeFileFingerprint(videoPath);
  if (!fp) return fp.error();
  return SubCacheDir{*fp, joinPath(subsDir, *fp)};
}

std::vector<std::string> externalSubStems(const std::vector<std::string>& fileNames) {
  std::vector<std::string> stems;
  for (const auto& name : fileNames) {
    if (hasSubtitleExtension(name)) stems.push_back(foldCase(stripPathExt(name)));
  }
  return stems;
}

bool matchesExternalSub(std::string_view videoName, const std::vector<std::string>& subStems) {
  std::string stem = foldCase(stripPathExt(videoName));
  std::string dotted = stem + ".";
  for (const auto& subStem : subStems) {
    if (subStem == stem || subStem.starts_with(dotted)) return true;
  }
  return false;
}

bool hasExternalSubFile(const std::string& videoPath) {
  // Only subtitle files are looked up: the folder of a video may hold thousands of other files.
  auto entries = readFolder(dirName(videoPath), FolderDetail::WithInfo, hasSubtitleExtension);
  if (!entries) return false;
  std::vector<std::string> fileNames;
  for (FolderEntry& e : *entries) {
    if (!e.Info || !e.Info->IsDir) fileNames.push_back(std::move(e.Name));
  }
  return matchesExternalSub(baseName(videoPath), externalSubStems(fileNames));
}

bool hasCachedSubtitles(const std::string& subsDir, const std::string& videoPath) {
  auto dir = cacheDirForFile(subsDir, videoPath);
  return dir && holdsOrigCues(dir->Dir);
}

SubCacheSnapshot readSubCacheSnapshot(const std::string& subsDir) {
  SubCacheSnapshot cache{subsDir, {}};
  auto entries = readFolder(subsDir, FolderDetail::NamesOnly);
  if (!entries) return cache;
  for (FolderEntry& e : *entries) {
    if (e.Name[0] != '.') cache.Fingerprints.insert(std::move(e.Name));
  }
  return cache;
}

bool hasCachedSubtitles(const SubCacheSnapshot& cache, const std::string& videoPath,
                        const FileInfo& seen) {
  if (cache.Fingerprints.empty()) return false;
  auto fingerprint = computeFileFingerprint(videoPath, seen);
  return fingerprint && cache.Fingerprints.contains(*fingerprint) &&
         holdsOrigCues(joinPath(cache.SubsDir, *fingerprint));
}

bool hasAnySubtitles(const std::string& subsDir, const std::string& videoPath) {
  return hasExternalSubFile(videoPath) || hasCachedSubtitles(subsDir, videoPath);
}

}  // namespace kelloma
