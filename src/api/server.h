// The server aggregate: the stores of every module, built and wired once by start-up (app/) and
// shared by reference with the route table and its handlers; no module below the API sees it. It
// holds no state of its own and no lock: each member guards its own data (see its header) and is
// safe to use from any thread. Members are built in order and destroyed in reverse, so one that
// uses another is declared after it.
#pragma once

#include <string>

#include "admin/client_tracker.h"
#include "config/config_store.h"
#include "library/library_index.h"
#include "library/media_cache.h"
#include "library/media_tools.h"
#include "library/thumbnails.h"
#include "util/activity_log.h"
#include "util/paths.h"

namespace kelloma {

class PregenScheduler;
class SubtitleManager;

struct Server {
  // dataDir holds the configuration, the caches and the thumbnails ("thumbs"); tools are the
  // located media tools.
  explicit Server(const std::string& dataDir, MediaTools mediaTools = {})
      : config(dataDir),
        tools(std::move(mediaTools)),
        media(dataDir, tools, &index),
        thumbs(joinPath(dataDir, "thumbs"), tools, media) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ActivityLog log;
  ClientTracker clients{log};
  ConfigStore config;
  MediaTools tools;  // located at start-up; read without a lock, never changed after
  LibraryIndex index;
  MediaCache media;
  ThumbnailMaker thumbs;
  int port = 1339;                    // the announced port; written once
  SubtitleManager* subs = nullptr;    // written once
  PregenScheduler* pregen = nullptr;  // written once
};

}  // namespace kelloma
