// Background pre-generation's scheduler: one run at a time works a queue of videos, yielding to
// the foreground job, full-screen applications and the dashboard's pause. The operations are
// members of SubtitleManager (startPregen, pausePregen, resumePregen, cancelPregen,
// preemptPregenForForeground, isForegroundJobRunning, wakePregen, runPregenLoop,
// startPregenWatcher) and live in pregen_scheduler.cc.
#pragma once

#include "subtitles/subtitle_manager.h"
