// The server aggregate: the stores of every module, built once by start-up (app/) and shared by
// reference with the route table and its handlers; no module below the API sees it. It holds no
// state of its own and no lock: each member guards its own data (see its header) and is safe to
// use from any thread. Members are built in order and destroyed in reverse, so one that uses
// another is declared after it; the constructor wires them to each other.
#pragma once

#include <string>

#include "admin/activity_log.h"
#include "admin/client_tracker.h"
#include "config/config_store.h"
#include "library/library_index.h"
#include "library/media_cache.h"
#include "library/media_tools.h"
#include "library/thumbnails.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/component_downloader.h"
#include "subtitles/foreground_job.h"
#include "subtitles/subtitle_engines.h"
#include "util/paths.h"

namespace kelloma {

struct Server {
  // dataDir holds the configuration, the caches, the thumbnails ("thumbs") and the subtitle
  // folders; tools are the located media tools. Creates no folder.
  explicit Server(const std::string& dataDir, MediaTools mediaTools = {});
  // Takes pre-generation off the foreground job before either goes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ActivityLog log;
  ClientTracker clients{log};
  ConfigStore config;
  MediaTools tools;  // located at start-up; read without a lock, never changed after
  LibraryIndex index;
  MediaCache media;
  ThumbnailMaker thumbs;
  // The subtitle side: where the engines are, the headset's job, the component download and
  // background pre-generation, which yields to the job.
  const SubtitleEngines engines;
  ForegroundJob job;
  ComponentDownloader downloads;
  PregenScheduler pregen;
  int port = 1339;  // the announced port; written once
};

// The subtitle engines' dependencies on s: the data directory's folders, ffmpeg, the subtitle
// settings, the activity log and the durations of the metadata cache (key "sub|" + fingerprint).
SubtitleDeps subtitleDepsFor(Server& s);

}  // namespace kelloma
