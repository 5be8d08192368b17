// Where the viewer stopped: progress posts, and the recent list of started, unfinished videos.
// The state lives in the MediaCache; these functions keep none and take no lock of their own, so
// they may run on any thread at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "library/listing.h"
#include "library/media_cache.h"

namespace kelloma {

inline constexpr int64_t kStartedMs = 10000;    // a video counts as started from 10 s on
inline constexpr double kFinishedRatio = 0.95;  // and as finished from 95 % on

// Bounds on what the network can make the state cache hold.
inline constexpr size_t kMaxStatePathBytes = 4096;
inline constexpr size_t kMaxStateRecords = 20000;

struct RecentCandidate {
  std::string Key;
  VideoState State;
};

// The unfinished, started videos, most recently updated first (ties by key), at most maximum;
// nothing when maximum is below 1.
std::vector<RecentCandidate> selectRecentCandidates(const std::map<std::string, VideoState>& state,
                                                    int maximum);

// What a progress post carries.
struct ProgressUpdate {
  int64_t ProgressMs = 0;  // negative leaves the stored position
  int64_t DurationMs = 0;  // 0 or less leaves the stored duration
  std::string Projection;  // empty leaves the stored projection
};

// Why a post cannot be stored: "path too long" past kMaxStatePathBytes, or a projection that is
// neither empty nor one of the projection values. Nothing when it can.
std::optional<std::string> progressPostError(std::string_view rawPath,
                                             const ProgressUpdate& update);

// Merges the post into the video's state, stamps it with now and saves state.json. Past
// kMaxStateRecords records the oldest records of videos that no longer exist are dropped first,
// then the oldest overall, down to a twentieth below the cap; the posted record always stays.
void recordProgress(const ConfigStore& config, MediaCache& cache, const std::string& key,
                    const ProgressUpdate& update, int64_t nowUnix);

// Up to limit entries of the recent list; videos that no longer resolve or exist are skipped
// (their state stays), looking at most at 3 × limit candidates.
std::vector<Entry> recentEntries(const ConfigStore& config, const ListingContext& lib, int limit);

}  // namespace kelloma
