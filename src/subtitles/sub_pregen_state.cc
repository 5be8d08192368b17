/*
 * Resets and encodes the pre-generation record; neither function locks, so the caller must keep
 * the record still meanwhile.
 */
#include "subtitles/sub_pregen_state.h"

namespace kelloma {

// Totals, the done and failed counts, the message, the root filter and the automatic setting stay,
// so the outcome of a run remains readable after it ends.
void SubPregenState::endRun() {
  Running = false;
  Paused = false;
  PauseReason.clear();
  CurrentFile.clear();
  CurrentRoot.clear();
  CurrentPct = 0;
}

ordered_json toJSON(const SubPregenState& s) {
  ordered_json j;
  j["running"] = s.Running;
  j["paused"] = s.Paused;
  if (!s.PauseReason.empty()) j["pauseReason"] = s.PauseReason;
  j["autoEnabled"] = s.AutoEnabled;
  if (!s.RootFilter.empty()) j["rootFilter"] = s.RootFilter;
  j["totalParts"] = s.TotalParts;
  j["cachedParts"] = s.CachedParts;
  j["queuedCount"] = s.QueuedCount;
  j["doneCount"] = s.DoneCount;
  j["failedCount"] = s.FailedCount;
  if (!s.CurrentFile.empty()) j["currentFile"] = s.CurrentFile;
  if (!s.CurrentRoot.empty()) j["currentRoot"] = s.CurrentRoot;
  j["currentPct"] = s.CurrentPct;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

}  // namespace kelloma
