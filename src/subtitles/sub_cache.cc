#include "subtitles/sub_cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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
//
// Entries are known by a 64-bit hash of the path rather than the path itself, which would be most
// of an entry's size, and keep a 64-bit digest of the file's look. Two paths sharing a hash would
// also have to share that digest to be mistaken for each other, as would a changed file.
class FingerprintMemo {
 public:
  std::optional<std::string> find(const std::string& path, const FileInfo& look) {
    const uint64_t key = keyOf(path);
    const uint64_t digest = digestOf(look);
    MutexLock lock(mu_);
    if (slots_.empty()) return std::nullopt;
    for (size_t i = key & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.key == 0) return std::nullopt;
      if (slot.key == key) {
        if (slot.look != digest) return std::nullopt;
        return std::string(slot.hex.data(), slot.hex.size());
      }
    }
  }
  void store(const std::string& path, const FileInfo& look, const std::string& hex) {
    Slot entry{keyOf(path), digestOf(look), {}};
    hex.copy(entry.hex.data(), entry.hex.size());
    MutexLock lock(mu_);
    if (used_ >= kMaxEntries) {
      slots_.clear();
      used_ = 0;
    }
    // At most three quarters full, so that a miss ends soon at an empty slot.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    if (put(entry)) ++used_;
  }

 private:
  // Entries lie in one array rather than a node each: a node cost some 110 bytes a video, a slot
  // costs 40, and one block leaves no small pieces between the short-lived allocations of the
  // listings that fill it.
  struct Slot {
    uint64_t key;   // 0: empty
    uint64_t look;  // digestOf the file's information when the fingerprint was made
    std::array<char, kFingerprintHexLen> hex;
  };
  static constexpr size_t kMaxEntries = 200000;  // far beyond any library; bounds the memory

  static uint64_t keyOf(const std::string& path) {
    const uint64_t h = std::hash<std::string>{}(path);
    return h == 0 ? 1 : h;
  }
  // The file's look in 64 bits: a file changed, or another file in its place, differs in it.
  static uint64_t digestOf(const FileInfo& look) {
    uint64_t h = 0;
    for (uint64_t field : {static_cast<uint64_t>(look.Size), static_cast<uint64_t>(look.ModUnix),
                           static_cast<uint64_t>(look.ModNanos), look.Id.Volume, look.Id.Index,
                           uint64_t{look.IsDir} | uint64_t{look.IsRegular} << 1}) {
      h = (h ^ field) * 0x9e3779b97f4a7c15ULL;  // the golden-ratio multiplier
      h ^= h >> 29;
    }
    return h;
  }
  // Puts the entry in its slot, replacing the entry of the same key; true when the slot was empty.
  bool put(const Slot& entry) REQUIRES(mu_) {
    for (size_t i = entry.key & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.key == 0 || slot.key == entry.key) {
        const bool added = slot.key == 0;
        slot = entry;
        return added;
      }
    }
  }
  void grow() REQUIRES(mu_) {
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2), Slot{0, 0, {}});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key != 0) put(slot);
    }
  }

  Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);  // a power of two in size
  size_t used_ GUARDED_BY(mu_) = 0;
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
