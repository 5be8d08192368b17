#include "app/subtitle_wiring.h"

#include "app/activity_log.h"
#include "config/config_store.h"
#include "library/library_dir.h"
#include "library/media_cache.h"
#include "subtitles/generate_job.h"

namespace kelloma {

SubtitleDeps subtitleDepsFor(Server& s) {
  SubtitleDeps deps;
  deps.ffmpegPath = s.ffmpegPath;
  deps.settings = [&s] { return getSubtitleConfig(s); };
  deps.log = [&s](const std::string& line) { addLog(s, line); };
  deps.videoDurationMs = [&s](const std::string& fingerprint, const std::string& path) -> int64_t {
    auto info = readFileInfo(path);
    if (!info) return 0;
    auto meta = probeMetaSync(s, "sub|" + fingerprint, path, *info);
    if (!meta || !(meta->DurationSec > 1.0)) return 0;
    return static_cast<int64_t>(meta->DurationSec * 1000);
  };
  return withDataFolders(std::move(deps), s.dataDir);
}

PregenDeps pregenDepsFor(Server& s, SubtitleManager& m) {
  PregenDeps deps;
  deps.subs = &m;
  deps.roots = [&s] { return snapshotRoots(s); };
  deps.foregroundJobRunning = [&m] { return snapshotJob(m).Running; };
  return deps;
}

void wireSubtitles(Server& s) {
  s.subs = newSubtitleManager(subtitleDepsFor(s)).release();
  s.pregen = new PregenScheduler(pregenDepsFor(s, *s.subs));
  s.subs->setJobObserver(s.pregen);
}

}  // namespace kelloma
