#include "subtitles/engine_status.h"

#include "platform/file_system.h"
#include "subtitles/subtitle_manager.h"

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
    bool installed = readFileInfo(dataPath(dataDir, a.CheckRel)).has_value();
    out.push_back({a.ID, a.Category, a.Name, a.SizeHint, a.License, installed, a.Available});
  }
  return out;
}

SubtitleEngineStatus SubtitleManager::buildStatus() {
  SubtitleConfig settings = this->settings();
  SubtitleEngineStatus st;
  st.WhisperBinPath = resolveWhisperBin(settings);
  st.WhisperReady = !st.WhisperBinPath.empty();
  st.ModelPath = resolveModelPath(settings.WhisperModel);
  st.ModelReady = !st.ModelPath.empty();
  st.VADReady = !resolveModelPath(settings.VADModel).empty();
  st.LlamaReady = !resolveLlamaBin(settings).empty();
  st.LlamaModelReady = !resolveModelPath(settings.LlamaModel).empty();
  {
    std::lock_guard lock(jobMu);
    st.Job = job;
  }
  {
    std::lock_guard lock(dlMu);
    st.Download = dl;
  }
  st.Assets = assetStatuses(dataDir);
  st.Config = toPublic(settings);
  return st;
}

}  // namespace kelloma
