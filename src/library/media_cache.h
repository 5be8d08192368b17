// The metadata cache (probed width, height and duration) and the playback-state cache, in memory
// under metaMu and stateMu and on disk as "meta.json" and "state.json", and the ffprobe runs that
// fill the metadata cache.
#pragma once

#include <optional>
#include <string>

#include "app/server.h"
#include "library/library_dir.h"
#include "library/video_records.h"
#include "util/json.h"

namespace kelloma {

// Reads meta.json and state.json into the maps; a missing or unparsable file leaves its map empty.
void loadCaches(Server& s);
// Write the whole map to its file (meta.json compact, state.json indented), replacing it
// atomically. Failures are ignored. Saves of one file never overlap.
void saveMeta(Server& s);
void saveState(Server& s);

// Whether a cached record still describes the file: same size and whole-second modification time.
bool metaValidFor(const VideoMeta& m, const FileInfo& info);

// Whether a probe that failed for the file as it is now runs again. Work that fills the cache in
// the background passes over such files, so a broken file costs one ffprobe run until it
// changes; a caller that needs the answer now tries again.
enum class FailedProbe { Retry, PassOver };

// The video's metadata, probing with ffprobe (at most four at once, waiting for a slot) when the
// cache holds nothing valid; nothing when ffprobe is missing or the probe fails. Failures are
// remembered with the file's size and modification time.
std::optional<VideoMeta> probeMetaSync(Server& s, const std::string& key, const std::string& path,
                                       const FileInfo& info,
                                       FailedProbe failed = FailedProbe::Retry);
// The cached metadata if valid; otherwise queues one background probe for the key (unless one is
// pending or it failed for the file as it is) and returns nothing at once.
std::optional<VideoMeta> getOrProbeMeta(Server& s, const std::string& key, const std::string& path,
                                        const FileInfo& info);

// Probes every video of every root, one at a time, depth first in name order; videos whose
// background probe is pending are left to it.
void prewarmRoots(Server& s);
// Runs prewarmRoots on a background task of its own.
void startPrewarm(Server& s);

// Cached state of a video; zero when there is none.
VideoState getVideoState(const Server& s, const std::string& key);

ordered_json toJSON(const VideoMeta& m);
ordered_json toJSON(const VideoState& st);

}  // namespace kelloma
