// The subtitle engine status shown on the dashboard: what the engines find on disk and in the
// settings, with the job, the download and pre-generation filled in from their owners' snapshots.
#pragma once

#include <string>
#include <vector>

#include "config/subtitle_config.h"
#include "subtitles/component_downloads.h"
#include "subtitles/sub_job_state.h"
#include "subtitles/sub_pregen_state.h"
#include "util/json.h"

namespace kelloma {

struct SubtitleEngineStatus {
  bool WhisperReady = false;
  std::string WhisperBinPath;
  bool ModelReady = false;
  std::string ModelPath;
  bool VADReady = false;
  bool LlamaReady = false;
  bool LlamaModelReady = false;
  SubtitleConfigPublic Config;
  SubJobState Job;
  SubPregenState Pregen;
  DownloadState Download;
  std::vector<SubtitleAssetStatus> Assets;
};

// Members in declaration order; "assets" is always a list.
ordered_json toJSON(const SubtitleEngineStatus& s);

// The catalogue rows with their installed flags: a row is installed when an entry exists at the
// data directory joined with its CheckRel.
std::vector<SubtitleAssetStatus> assetStatuses(const std::string& dataDir);

class SubtitleEngines;

// The engines' part of the status: readiness, the public settings and the catalogue, each looked
// up now; Job, Download and Pregen are left empty for their owners to fill in. Starts no program.
SubtitleEngineStatus engineStatus(const SubtitleEngines& engines);

}  // namespace kelloma
