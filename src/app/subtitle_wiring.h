// The subtitle manager and background pre-generation, connected to the server's configuration,
// activity log and metadata cache.
#pragma once

#include "app/server.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/subtitle_manager.h"

namespace kelloma {

// The manager's dependencies on s: the data directory's folders, ffmpeg, the subtitle settings,
// the activity log and the durations of the metadata cache (key "sub|" + fingerprint).
SubtitleDeps subtitleDepsFor(Server& s);
// The scheduler's dependencies on s and its manager m.
PregenDeps pregenDepsFor(Server& s, SubtitleManager& m);

// Makes the manager and the scheduler of s (ffmpeg located and the data directory set before),
// registers the scheduler as the observer of the foreground job and stores both in s. They live
// as long as the process.
void wireSubtitles(Server& s);

}  // namespace kelloma
