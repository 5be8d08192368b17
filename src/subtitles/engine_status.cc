/*
 * Builds the engine status and turns it into JSON. engineStatus takes the settings once and
 * resolves each program and model against that copy, so the flags and the public settings in one
 * reply agree with each other. Job, pregen and download keep their defaults here until their
 * owners fill them in.
 */
#include "subtitles/engine_status.h"

#include "platform/file_system.h"
#include "subtitles/subtitle_engines.h"

namespace kelloma {

ordered_json toJSON(const SubtitleEngineStatus& s) {
  ordered_json j;
  j["whisperReady"] = s.WhisperReady;
  j["whisperBinPath"] = s.WhisperBinPath;
  j["modelReady"] = s.ModelReady;
  j["modelPath"] = s.ModelPath;
  j["vadReady"] = s.VADReady;
  j["llamaReady"] = s.LlamaReady;
  j["llamaModelReady"] = s.LlamaModelReady;
  j["config"] = toJSON(s.Config);
  j["job"] = toJSON(s.Job);
  j["pregen"] = toJSON(s.Pregen);
  j["download"] = toJSON(s.Download);
  j["assets"] = toJSONList(s.Assets);
  return j;
}

std::vector<SubtitleAssetStatus> assetStatuses(const std::string& dataDir) {
  std::vector<SubtitleAssetStatus> out;
  for (const DownloadAsset& a : downloadCatalog()) {
    // Looked up on disk at each call, so a file added or removed shows in the next status.
    bool installed = readFileInfo(dataPath(dataDir, a.CheckRel)).has_value();
    out.push_back({a.ID, a.Category, a.Name, a.SizeHint, a.License, installed, a.Available});
  }
  return out;
}

SubtitleEngineStatus engineStatus(const SubtitleEngines& engines) {
  SubtitleConfig settings = engines.settings();
  SubtitleEngineStatus st;
  st.WhisperBinPath = engines.resolveWhisperBin(settings);
  // An empty path means not found, so readiness follows from the lookup itself.
  st.WhisperReady = !st.WhisperBinPath.empty();
  st.ModelPath = engines.resolveModelPath(settings.WhisperModel);
  st.ModelReady = !st.ModelPath.empty();
  st.VADReady = !engines.resolveModelPath(settings.VADModel).empty();
  st.LlamaReady = !engines.resolveLlamaBin(settings).empty();
  st.LlamaModelReady = !engines.resolveModelPath(settings.LlamaModel).empty();
  st.Assets = assetStatuses(engines.dataDir);
  st.Config = toPublic(settings);
  return st;
}

}  // namespace kelloma
