/*
 * Builds the server record and connects its members through callbacks that hold a reference to it,
 * so the record must stay at one address while they can run. Settings and roots are read through
 * those callbacks at each call, not copied at construction.
 */
#include "api/server.h"

#include "library/library_dir.h"

namespace kelloma {

Server::Server(const std::string& dataDir, MediaTools mediaTools)
    : config(dataDir),
      tools(std::move(mediaTools)),
      media(dataDir, tools, &index),
      thumbs(joinPath(dataDir, "thumbs"), tools, media),
      engines(subtitleDepsFor(*this)),
      job(engines),
      downloads(engines),
      pregen(PregenDeps{
          .engines = &engines,
          .settings = [this] { return config.subtitleConfig(); },
          .log = [this](const std::string& line) { log.add(line); },
          .roots = [this] { return config.snapshotRoots(); },
          .foregroundJobRunning = [this] { return job.snapshot().Running; },
          .index = &index,
      }) {
  // Set once both ends exist; the destructor's body clears it before any member is destroyed, so
  // the job keeps no pointer to a dead pregen.
  job.setObserver(&pregen);
}

Server::~Server() { job.setObserver(nullptr); }

SubtitleDeps subtitleDepsFor(Server& s) {
  SubtitleDeps deps;
  deps.ffmpegPath = s.tools.ffmpeg;
  deps.settings = [&s] { return s.config.subtitleConfig(); };
  deps.log = [&s](const std::string& line) { s.log.add(line); };
  deps.videoDurationMs = [&s](const std::string& fingerprint, const std::string& path) -> int64_t {
    auto info = readFileInfo(path);
    if (!info) return 0;
    auto meta = s.media.probeMetaSync("sub|" + fingerprint, path, *info);
    // The negated test also turns NaN into 0, the result for an unknown duration; 1.0 s gives 0,
    // 1.5 s gives 1500.
    if (!meta || !(meta->DurationSec > 1.0)) return 0;
    return static_cast<int64_t>(meta->DurationSec * 1000);
  };
  return withDataFolders(std::move(deps), s.config.dataDir());
}

}  // namespace kelloma
