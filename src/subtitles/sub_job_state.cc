/*
 * Encodes a job state as JSON; flags and counters are written even at zero, so a reader can tell
 * no progress from an absent value, while empty texts and an unset start time are dropped.
 */
#include "subtitles/sub_job_state.h"

namespace kelloma {

ordered_json toJSON(const SubJobState& job) {
  ordered_json j;
  j["running"] = job.Running;
  if (!job.Root.empty()) j["root"] = job.Root;
  if (!job.Path.empty()) j["path"] = job.Path;
  j["partIndex"] = job.PartIndex;
  if (!job.PartName.empty()) j["partName"] = job.PartName;
  if (!job.Phase.empty()) j["phase"] = job.Phase;
  if (!job.Message.empty()) j["message"] = job.Message;
  j["progress"] = job.Progress;
  j["chunkDone"] = job.ChunkDone;
  j["chunkTotal"] = job.ChunkTotal;
  if (!job.Error.empty()) j["error"] = job.Error;
  if (job.StartedAt != 0) j["startedAt"] = job.StartedAt;
  return j;
}

}  // namespace kelloma
