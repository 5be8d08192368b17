// The subtitle engine status shown on the dashboard, built by SubtitleManager::buildStatus with
// the pre-generation part filled in by its owner.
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

}  // namespace kelloma
