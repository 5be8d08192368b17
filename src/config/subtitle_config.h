// The subtitle engine settings, their defaults and normalisation.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace kelloma {

inline constexpr const char* kClearSecret = "__CLEAR__";

struct SubtitleConfig {
  std::string ASREngine = "whisper_cpp";  // "whisper_cpp" or "openai_http"
  std::string WhisperBin;
  std::string WhisperModel = "ggml-large-v3-q5_0.bin";
  std::string VADModel = "ggml-silero-v6.2.0.bin";
  std::string SourceLang = "ja";
  std::string ASRApiURL;
  std::string ASRApiKey;  // secret
  std::string ASRApiModel = "whisper-1";
  bool TranslateEnabled = true;
  std::string TranslateMode = "local_llama";  // "local_llama" or "openai_http"
  std::string LlamaBin;
  std::string LlamaModel = "Qwen3-8B-Q4_K_M.gguf";
  std::string TranslateURL;
  std::string TranslateKey;  // secret
  std::string TranslateModel;
  std::string TargetLang = "zh-CN";
  std::optional<bool> AutoPregen;
  std::optional<bool> PauseOnFullscreen;

  // AutoPregen, false when absent.
  bool autoPregenEnabled() const { return AutoPregen.value_or(false); }
  // PauseOnFullscreen, true when absent.
  bool pauseOnFullscreenEnabled() const { return PauseOnFullscreen.value_or(true); }
};

// The settings as the dashboard sees them: keys replaced by whether one is stored.
struct SubtitleConfigPublic {
  std::string ASREngine;
  std::string WhisperBin;
  std::string WhisperModel;
  std::string VADModel;
  std::string SourceLang;
  std::string ASRApiURL;
  bool HasASRApiKey = false;
  std::string ASRApiModel;
  bool TranslateEnabled = false;
  std::string TranslateMode;
  std::string LlamaBin;
  std::string LlamaModel;
  std::string TranslateURL;
  bool HasTranslateKey = false;
  std::string TranslateModel;
  std::string TargetLang;
  bool AutoPregen = false;
  bool PauseOnFullscreen = true;
};

// The normalised copy: unknown engine names and blank defaulted members fall back to their
// defaults, and so does a target language that is not one path element (it names cache files);
// URLs lose surrounding blanks and trailing slashes; both optional switches are present.
SubtitleConfig normalizeSubtitleConfig(const SubtitleConfig& in);

// Reads a stored or submitted "subtitles" object. Members it lacks are empty, false or absent
// (not the defaults); callers normalise. Fails when a member has the wrong JSON type.
Result<SubtitleConfig> subtitleConfigFromJSON(const json& obj);

// The stored form, members in declaration order, empty optional members left out. Secrets are
// written as given; protecting them is the caller's business.
ordered_json subtitleConfigToJSON(const SubtitleConfig& cfg);

// The dashboard's view of normalised settings.
SubtitleConfigPublic toPublic(const SubtitleConfig& cfg);
// Every member present, in declaration order.
ordered_json toJSON(const SubtitleConfigPublic& pub);

}  // namespace kelloma
