// The one record of the process, shared by reference with every handler and background task.
// Each lock guards only the fields listed under it and is held only to copy or change them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "library/probe_queue.h"
#include "library/video_records.h"
#include "util/cancellable_semaphore.h"
#include "util/throttled_task.h"

namespace kelloma {

class PregenScheduler;
class SubtitleManager;

// One line of the activity log.
struct LogEntry {
  std::string Time;  // local "HH:MM:SS"
  std::string Msg;
};

struct Server {
  // Configuration (see config/config_store.h).
  mutable std::shared_mutex rootsMu;
  std::vector<RootDef> roots;
  std::map<std::string, RootDef> rootMap;
  SubtitleConfig subCfg;
  std::vector<NetworkSource> netSources;
  UnreadableSecrets unreadableSecrets;  // kept in the file as stored

  // Written once during start-up, read-only afterwards.
  std::string dataDir;
  std::string thumbDir;
  std::string ffmpegPath;
  std::string ffprobe;

  std::string hostName;  // guarded by rootsMu

  int port = 1339;                    // the announced port; written once
  SubtitleManager* subs = nullptr;    // written once
  PregenScheduler* pregen = nullptr;  // written once

  // Metadata and playback caches (see library/media_cache.h).
  mutable std::shared_mutex metaMu;
  std::map<std::string, VideoMeta> meta;
  mutable std::shared_mutex stateMu;
  std::map<std::string, VideoState> state;
  std::once_flag metaSaverMade;  // meta.json's merged saves, made on first use
  std::unique_ptr<ThrottledTask> metaSaver;

  // The last headset that called (see app/client_tracking.h).
  mutable std::shared_mutex clientMu;
  std::string lastClientIP;
  std::chrono::system_clock::time_point lastClientSeen;

  // Activity log, oldest first, at most 60 lines (see app/activity_log.h).
  mutable std::mutex logMu;
  std::vector<LogEntry> logs;

  // Requests wait for these slots only while they still want the result.
  CancellableSemaphore thumbSem{3};
  CancellableSemaphore probeSem{4};
  // Background probes and the keys they are pending for (see library/probe_queue.h). Last: its
  // workers use the fields above and end before those go away.
  ProbeQueue probeActive;
};

}  // namespace kelloma
