/*
 * Builds the dependency records that subtitle work uses to reach the server, then creates the
 * manager and the scheduler from them. Settings and roots are passed as callbacks holding a
 * reference to the server, so a later configuration change is seen at the next call. The manager
 * has to exist first: the scheduler's record points at it, and the scheduler is then registered as
 * its observer.
 */
#include "app/subtitle_wiring.h"

#include "config/config_store.h"
#include "library/library_dir.h"
#include "library/media_cache.h"
#include "subtitles/generate_job.h"
#include "util/activity_log.h"

namespace kelloma {

SubtitleDeps subtitleDepsFor(Server& s) {
  SubtitleDeps deps;
  deps.ffmpegPath = s.tools.ffmpeg;
  deps.settings = [&s] { return s.config.subtitleConfig(); };
  deps.log = [&s](const std::string& line) { s.log.add(line); };
  deps.videoDurationMs = [&s](const std::string& fingerprint, const std::string& path) -> int64_t {
    auto info = readFileInfo(path);
    if (!info) return 0;
    auto meta = s.media.probeMetaSync("sub|" + fingerprint, path, *info);
    // A length of 1.0 second or less, or NaN, counts as unknown and gives 0; 90.5 seconds gives
    // 90500.
    if (!meta || !(meta->DurationSec > 1.0)) return 0;
    return static_cast<int64_t>(meta->DurationSec * 1000);
  };
  return withDataFolders(std::move(deps), s.config.dataDir());
}

PregenDeps pregenDepsFor(Server& s, SubtitleManager& m) {
  PregenDeps deps;
  deps.subs = &m;
  deps.roots = [&s] { return s.config.snapshotRoots(); };
  deps.index = &s.index;
  deps.foregroundJobRunning = [&m] { return snapshotJob(m).Running; };
  return deps;
}

void wireSubtitles(Server& s) {
  s.subs = newSubtitleManager(subtitleDepsFor(s)).release();
  s.pregen = new PregenScheduler(pregenDepsFor(s, *s.subs));
  s.subs->setJobObserver(s.pregen);
}

}  // namespace kelloma
