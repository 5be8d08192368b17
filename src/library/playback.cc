/*
 * Moves watch positions into and out of the media cache. recordProgress merges a post into one
 * record, prunes when the number of records has passed the cap, and then saves. recentEntries goes
 * the other way: it picks candidates from the state and checks them against the disk until the
 * list is full. Both paths copy what they need inside the cache's callback and look at files only
 * after it has returned. recordProgress does not check its input, so progressPostError has to be
 * asked first.
 */
#include "library/playback.h"

#include <algorithm>

#include "library/library_paths.h"
#include "library/media_cache.h"
#include "library/projection.h"
#include "util/paths.h"

namespace kelloma {

namespace {

// Room made below the cap when the state is pruned, so that a stream of posts for new videos
// looks at the library once per this many posts rather than at every one.
constexpr size_t kStatePruneRoom = kMaxStateRecords / 20;

// A key that does not split, a path that does not resolve and a folder in the video's place all
// count as gone.
bool videoExists(const ConfigStore& config, const std::string& key) {
  auto parts = splitStateKey(key);
  if (!parts) return false;
  auto resolved = resolvePath(config, parts->first, parts->second);
  if (!resolved) return false;
  auto info = readFileInfo(resolved->abs);
  return info && !info->IsDir;
}

// Drops records until kStatePruneRoom fit below the cap: first the oldest of videos that no longer
// exist, then the oldest overall. The files are looked at without the lock, and a record posted
// again meanwhile is kept.
void pruneState(const ConfigStore& config, MediaCache& cache, const std::string& keep) {
  struct Aged {
    int64_t updatedAt;
    std::string key;
  };
  std::vector<Aged> byAge;
  bool full = false;
  cache.readVideoStates([&](const std::map<std::string, VideoState>& state) {
    // Counted again here, since another thread may have pruned after the caller's update returned.
    full = state.size() > kMaxStateRecords;
    if (!full) return;
    byAge.reserve(state.size());
    for (const auto& [key, st] : state) {
      if (key != keep) byAge.push_back({st.UpdatedAt, key});
    }
  });
  if (!full) return;
  std::sort(byAge.begin(), byAge.end(), [](const Aged& a, const Aged& b) {
    return a.updatedAt != b.updatedAt ? a.updatedAt < b.updatedAt : a.key < b.key;
  });
  // The 1 stands for keep, which byAge leaves out. With 20001 records byAge holds 20000, so 20000
  // + 1 - 19000 = 1001 go and 19000 remain. The check of full keeps this unsigned subtraction from
  // wrapping.
  size_t excess = byAge.size() + 1 - (kMaxStateRecords - kStatePruneRoom);
  std::vector<bool> dropped(byAge.size(), false);
  size_t count = 0;
  for (size_t i = 0; i < byAge.size() && count < excess; ++i) {
    if (!videoExists(config, byAge[i].key)) {
      dropped[i] = true;
      ++count;
    }
  }
  for (size_t i = 0; i < byAge.size() && count < excess; ++i) {
    if (!dropped[i]) {
      dropped[i] = true;
      ++count;
    }
  }
  std::vector<std::pair<std::string, int64_t>> drop;
  for (size_t i = 0; i < byAge.size(); ++i) {
    // The stamp from the snapshot goes with the key, so that a record posted since can be told
    // apart.
    if (dropped[i]) drop.emplace_back(std::move(byAge[i].key), byAge[i].updatedAt);
  }
  cache.dropVideoStates(drop);
}

}  // namespace

std::vector<RecentCandidate> selectRecentCandidates(const std::map<std::string, VideoState>& state,
                                                    int maximum) {
  std::vector<RecentCandidate> out;
  if (maximum < 1) return out;
  // Only the records that make the list are copied: the map may hold tens of thousands.
  using Item = std::map<std::string, VideoState>::const_iterator;
  // These iterators point into state, so the map must not change until the copies at the end are
  // made; recentEntries therefore calls this inside readVideoStates.
  std::vector<Item> started;
  for (auto it = state.begin(); it != state.end(); ++it) {
    const VideoState& st = it->second;
    // An unknown duration never counts as finished. For a film of 100 minutes, 5,700,000 of
    // 6,000,000 ms is 0.95 and takes it off the list.
    bool finished =
        st.DurationMs > 0 &&
        static_cast<double>(st.ProgressMs) / static_cast<double>(st.DurationMs) >= kFinishedRatio;
    if (st.ProgressMs >= kStartedMs && !finished) started.push_back(it);
  }
  size_t n = std::min(started.size(), static_cast<size_t>(maximum));
  std::partial_sort(started.begin(), started.begin() + static_cast<ptrdiff_t>(n), started.end(),
                    [](Item a, Item b) {
                      if (a->second.UpdatedAt != b->second.UpdatedAt) {
                        return a->second.UpdatedAt > b->second.UpdatedAt;
                      }
                      return a->first < b->first;
                    });
  for (size_t i = 0; i < n; ++i) out.push_back({started[i]->first, started[i]->second});
  return out;
}

std::optional<std::string> progressPostError(std::string_view rawPath,
                                             const ProgressUpdate& update) {
  if (rawPath.size() > kMaxStatePathBytes) return "path too long";
  if (!update.Projection.empty() && !isProjectionValue(update.Projection)) {
    return "projection must be empty or one of vr360_ou, vr360_sbs, vr360_mono, vr180_ou, "
           "vr180_sbs, flat_sbs, flat_2d";
  }
  return std::nullopt;
}

void recordProgress(const ConfigStore& config, MediaCache& cache, const std::string& key,
                    const ProgressUpdate& update, int64_t nowUnix) {
  size_t records = cache.updateVideoState(key, [&](VideoState& st) {
    // Position 0 is stored, which takes the video off the recent list, while a duration of 0 means
    // unknown.
    if (update.ProgressMs >= 0) st.ProgressMs = update.ProgressMs;
    if (update.DurationMs > 0) st.DurationMs = update.DurationMs;
    if (!update.Projection.empty()) st.Projection = update.Projection;
    st.UpdatedAt = nowUnix;
  });
  // Pruning comes first, so one save covers both the post and the drops.
  if (records > kMaxStateRecords) pruneState(config, cache, key);
  cache.saveState();
}

std::vector<Entry> recentEntries(const ConfigStore& config, const ListingContext& lib, int limit) {
  std::vector<RecentCandidate> candidates;
  lib.Cache.readVideoStates([&](const std::map<std::string, VideoState>& state) {
    // Three times the limit leaves room for skipped videos. A limit of 0 or less gives no
    // candidates, so the cast in the loop never meets a negative number.
    candidates = selectRecentCandidates(state, 3 * limit);
  });
  std::vector<Entry> out;
  for (const auto& candidate : candidates) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    auto parts = splitStateKey(candidate.Key);
    if (!parts) continue;
    const auto& [rootId, rawRel] = *parts;
    auto resolved = resolvePath(config, rootId, rawRel);
    if (!resolved) continue;
    auto info = readFileInfo(resolved->abs);
    if (!info || info->IsDir) continue;
    // A video inside a collapsing folder shows as that folder's film when it starts the film.
    size_t slash = resolved->rel.rfind('/');
    if (slash != std::string::npos) {
      std::string folderRel = resolved->rel.substr(0, slash);
      std::string folderAbs = dirName(resolved->abs);
      auto folderInfo = readFileInfo(folderAbs);
      if (folderInfo && folderInfo->IsDir) {
        auto collapsed =
            tryCollapseDir(lib, rootId, folderRel, baseName(folderRel), folderAbs, *folderInfo);
        // A later part of the film fails this comparison and is listed as its own video.
        if (collapsed && collapsed->RelPath == resolved->rel) {
          out.push_back(std::move(*collapsed));
          continue;
        }
      }
    }
    out.push_back(
        buildVideoEntry(lib, rootId, resolved->rel, baseName(resolved->rel), resolved->abs, *info));
  }
  return out;
}

}  // namespace kelloma
