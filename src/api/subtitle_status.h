// The dashboard's subtitle record, composed from the snapshots of the subtitle owners of the
// server: the engines' readiness and catalogue, the foreground job, the component download and
// background pre-generation. Each owner is asked in turn; no two locks are held at once.
#pragma once

#include "api/server.h"
#include "subtitles/engine_status.h"

namespace kelloma {

SubtitleEngineStatus subtitleStatus(Server& s);

}  // namespace kelloma
