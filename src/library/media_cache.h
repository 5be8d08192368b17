// The metadata cache (probed width, height and duration) and the playback-state cache, in memory
// and on disk as "meta.json" and "state.json", and the ffprobe runs that fill the metadata cache.
// Thread-safe: metaMu_ and stateMu_ each guard only their map and are held only to copy or change
// it, never across a probe or a file write; saves of one file never overlap. The cache owns its
// background work (the probe queue's workers, the merged meta.json saver, pre-warm runs), and
// destroying it stops that work and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/config_types.h"
#include "library/library_dir.h"
#include "library/library_index.h"
#include "library/media_tools.h"
#include "library/probe_queue.h"
#include "library/video_records.h"
#include "util/cancellable_semaphore.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/task_group.h"
#include "util/throttled_task.h"

namespace kelloma {

// Whether a cached record still describes the file: same size and whole-second modification time.
bool metaValidFor(const VideoMeta& m, const FileInfo& info);

// Whether a probe that failed for the file as it is now runs again. Work that fills the cache in
// the background passes over such files, so a broken file costs one ffprobe run until it
// changes; a caller that needs the answer now tries again.
enum class FailedProbe { Retry, PassOver };

class MediaCache {
 public:
  // The files live in dataDir; tools.ffprobe is read at each probe (empty: nothing is probed).
  // tools must outlive the cache and is read without a lock, so it is set before the cache is used.
  // The index, when given, must outlive the cache; pre-warm builds it and walks it.
  MediaCache(std::string dataDir, const MediaTools& tools, LibraryIndex* index = nullptr);
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;
  // Stops pre-warm runs and queued probes and waits for them; a meta.json save not yet written is
  // dropped (flushMeta first).
  ~MediaCache();

  // Reads meta.json and state.json into the maps. A record that cannot be read is dropped alone;
  // a file that does not parse is renamed to "<name>.broken-<unix seconds>" and its map left
  // empty; both are noted in the process log. A missing file leaves its map empty.
  void load();
  // The process's start: load, while pre-warm (startPrewarm) already builds the roots' indexes;
  // its probes wait until load is done, since a probe before it would redo what meta.json holds.
  void loadAndPrewarm(std::vector<RootDef> roots);
  // Asks for meta.json to be written from the map. Requests are merged: the file is written on a
  // task of its own at most once a second, and less often as it grows (a pause as long as writing
  // it at 128 KiB a second). flushMeta writes a pending request at once, for the end of the
  // process.
  void saveMeta();
  void flushMeta();
  // Writes state.json from the map before it returns, replacing the file atomically. Failures are
  // ignored: the map stays authoritative and the next save writes it again.
  void saveState();

  // The video's metadata, probing with ffprobe (at most four at once, waiting for a slot) when
  // the cache holds nothing valid for info; nothing when ffprobe is missing, the file is gone or
  // the probe fails. What a probe finds, or that it failed, is recorded with the size and
  // modification time the file itself has then (readFileInfo), which may be newer than info.
  // stop ends the wait for a slot and the probe itself (nothing is then stored or remembered).
  std::optional<VideoMeta> probeMetaSync(const std::string& key, const std::string& path,
                                         const FileInfo& info,
                                         FailedProbe failed = FailedProbe::Retry,
                                         std::stop_token stop = {});
  // The cached metadata if valid; otherwise queues one background probe for the key (unless one
  // is pending or it failed for the file as it is) and returns nothing at once.
  std::optional<VideoMeta> getOrProbeMeta(const std::string& key, const std::string& path,
                                          const FileInfo& info);
  // The cached record of key, valid or not.
  std::optional<VideoMeta> cachedMeta(const std::string& key) const;

  // Brings the index of each root up to date with the disk (one walk), then probes every video
  // of the roots, one at a time, depth first in name order; videos whose background probe is
  // pending are left to it. stop ends the walk between videos and the probe in progress.
  void prewarmRoots(const std::vector<RootDef>& roots, std::stop_token stop = {});
  // Runs prewarmRoots on a task the cache owns.
  void startPrewarm(std::vector<RootDef> roots);

  // Cached state of a video; zero when there is none.
  VideoState getVideoState(const std::string& key) const;
  // Changes the video's state (made zero first when there is none) and returns how many records
  // the cache then holds. Nothing is saved.
  size_t updateVideoState(const std::string& key, const std::function<void(VideoState&)>& change);
  // Drops each record still stamped with the given update time (a record posted again since is
  // kept). Nothing is saved.
  void dropVideoStates(const std::vector<std::pair<std::string, int64_t>>& keyAndUpdatedAt);
  // Calls read with the whole state map under the lock; read must only copy what it needs.
  void readVideoStates(
      const std::function<void(const std::map<std::string, VideoState>&)>& read) const;

 private:
  std::optional<VideoMeta> cachedValid(const std::string& key, const FileInfo& info) const;
  std::chrono::milliseconds writeMeta();

  const std::string dataDir_;
  const MediaTools& tools_;
  LibraryIndex* const index_;

  mutable SharedMutex metaMu_;
  std::map<std::string, VideoMeta> meta_ GUARDED_BY(metaMu_);
  mutable SharedMutex stateMu_;
  std::map<std::string, VideoState> state_ GUARDED_BY(stateMu_);
  Mutex stateSaveMu_;  // one writer of state.json at a time

  // Requests wait for these slots only while they still want the result.
  CancellableSemaphore probeSem_{4};
  // The fields below run work that uses the fields above, and end before those go away.
  ThrottledTask metaSaver_;
  // Background probes and the keys they are pending for (see library/probe_queue.h).
  ProbeQueue probeActive_;
  // True while loadAndPrewarm reads the files; pre-warm's probes wait for it.
  Mutex loadMu_;
  std::condition_variable_any loadedCv_;
  bool loading_ GUARDED_BY(loadMu_) = false;
  TaskGroup prewarms_;
};

ordered_json toJSON(const VideoState& st);

}  // namespace kelloma
