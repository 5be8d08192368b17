/*
 * Takes the engines' record as the base and fills in three snapshots, which may be moments apart.
 */
#include "api/subtitle_status.h"

namespace kelloma {

SubtitleEngineStatus subtitleStatus(Server& s) {
  SubtitleEngineStatus st = engineStatus(s.engines);
  st.Job = s.job.snapshot();
  st.Download = s.downloads.snapshot();
  st.Pregen = s.pregen.snapshotStatus();
  return st;
}

}  // namespace kelloma
