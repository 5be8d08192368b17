// The metadata cache (probed width, height and duration) and the playback-state cache, in memory
// under metaMu and stateMu and on disk as "meta.json" and "state.json", and the ffprobe runs that
// fill the metadata cache.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "app/server.h"
#include "library/library_dir.h"
#include "library/video_records.h"
#include "util/json.h"

namespace kelloma {

// Reads meta.json and state.json into the maps. A record that cannot be read is dropped alone; a
// file that does not parse is renamed to "<name>.broken-<unix seconds>" and its map left empty;
// both are noted in the process log. A missing file leaves its map empty.
void loadCaches(Server& s);
// Asks for meta.json to be written from the map. Requests are merged: the file is written on a
// task of its own at most once a second, and less often as it grows (a pause as long as writing
// it at 128 KiB a second). flushMeta writes a pending request at once, for the end of the process.
void saveMeta(Server& s);
void flushMeta(Server& s);
// Writes state.json from the map before it returns, replacing the file atomically. Failures are
// ignored: the map stays authoritative and the next save writes it again. Saves never overlap.
void saveState(Server& s);

// Whether a cached record still describes the file: same size and whole-second modification time.
bool metaValidFor(const VideoMeta& m, const FileInfo& info);

// Whether a probe that failed for the file as it is now runs again. Work that fills the cache in
// the background passes over such files, so a broken file costs one ffprobe run until it
// changes; a caller that needs the answer now tries again.
enum class FailedProbe { Retry, PassOver };

// The video's metadata, probing with ffprobe (at most four at once, waiting for a slot) when the
// cache holds nothing valid; nothing when ffprobe is missing or the probe fails. Failures are
// remembered with the file's size and modification time. stop ends the wait for a slot and the
// probe itself (nothing is then stored or remembered).
std::optional<VideoMeta> probeMetaSync(Server& s, const std::string& key, const std::string& path,
                                       const FileInfo& info,
                                       FailedProbe failed = FailedProbe::Retry,
                                       std::stop_token stop = {});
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

ordered_json toJSON(const VideoState& st);

}  // namespace kelloma
