/*
 * Carries the subtitle settings between their full struct, the stored JSON and a view that leaves
 * the two keys out. Reading blanks whatever the object lacks, and normalising then turns blanks
 * into defaults, so a parsed object has to be normalised before its values are relied on. The view
 * is built from the full struct and has a JSON writer of its own.
 */
#include "config/subtitle_config.h"

#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Text made only of white space counts as blank, just like an empty string.
bool isBlank(const std::string& s) { return trimUnicodeSpace(s).empty(); }

// Only the test trims: a value that is not blank keeps its surrounding blanks, so " ja " stays as
// it is.
void defaultIfBlank(std::string& value, const char* fallback) {
  if (isBlank(value)) value = fallback;
}

std::string trimURL(const std::string& s) {
  std::string out(trimUnicodeSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

SubtitleConfig normalizeSubtitleConfig(const SubtitleConfig& in) {
  const SubtitleConfig defaults;
  SubtitleConfig out = in;
  // The comparison is exact, so "OpenAI_HTTP" also falls back to "whisper_cpp".
  if (out.ASREngine != "whisper_cpp" && out.ASREngine != "openai_http") {
    out.ASREngine = defaults.ASREngine;
  }
  // Members whose default is empty are only trimmed and may stay empty.
  out.WhisperBin = trimUnicodeSpace(out.WhisperBin);
  defaultIfBlank(out.WhisperModel, defaults.WhisperModel.c_str());
  defaultIfBlank(out.VADModel, defaults.VADModel.c_str());
  defaultIfBlank(out.SourceLang, defaults.SourceLang.c_str());
  out.ASRApiURL = trimURL(out.ASRApiURL);
  out.ASRApiKey = trimUnicodeSpace(out.ASRApiKey);
  defaultIfBlank(out.ASRApiModel, defaults.ASRApiModel.c_str());
  if (out.TranslateMode != "local_llama" && out.TranslateMode != "openai_http") {
    out.TranslateMode = defaults.TranslateMode;
  }
  out.LlamaBin = trimUnicodeSpace(out.LlamaBin);
  defaultIfBlank(out.LlamaModel, defaults.LlamaModel.c_str());
  out.TranslateURL = trimURL(out.TranslateURL);
  out.TranslateKey = trimUnicodeSpace(out.TranslateKey);
  out.TranslateModel = trimUnicodeSpace(out.TranslateModel);
  defaultIfBlank(out.TargetLang, defaults.TargetLang.c_str());
  // The target language names the translated cache files, so it must stay one path element.
  if (!isSinglePathElement(out.TargetLang)) out.TargetLang = defaults.TargetLang;
  // The accessors settle an absent switch here, the first to false and the second to true, so
  // subtitleConfigToJSON writes both for a normalised struct.
  out.AutoPregen = in.autoPregenEnabled();
  out.PauseOnFullscreen = in.pauseOnFullscreenEnabled();
  return out;
}

Result<SubtitleConfig> subtitleConfigFromJSON(const json& obj) {
  if (!obj.is_object()) return Error("subtitles: not an object");
  SubtitleConfig c;
  // A new struct starts with its defaults. They are cleared so that a member missing from the
  // object reads as blank instead of looking as if it had been given.
  c.ASREngine = c.WhisperModel = c.VADModel = c.SourceLang = c.ASRApiModel = "";
  c.TranslateMode = c.LlamaModel = c.TargetLang = "";
  // Normalising cannot restore this one, as a bool has no blank state: a missing
  // "translateEnabled" stays false although the struct's default is true.
  c.TranslateEnabled = false;
  // The chain stops at the first member of the wrong type; the half-filled struct is then dropped,
  // not returned.
  bool ok =
      readMember(obj, "asrEngine", c.ASREngine) && readMember(obj, "whisperBin", c.WhisperBin) &&
      readMember(obj, "whisperModel", c.WhisperModel) && readMember(obj, "vadModel", c.VADModel) &&
      readMember(obj, "sourceLang", c.SourceLang) && readMember(obj, "asrApiUrl", c.ASRApiURL) &&
      readMember(obj, "asrApiKey", c.ASRApiKey) && readMember(obj, "asrApiModel", c.ASRApiModel) &&
      readMember(obj, "translateEnabled", c.TranslateEnabled) &&
      readMember(obj, "translateMode", c.TranslateMode) &&
      readMember(obj, "llamaBin", c.LlamaBin) && readMember(obj, "llamaModel", c.LlamaModel) &&
      readMember(obj, "translateUrl", c.TranslateURL) &&
      readMember(obj, "translateKey", c.TranslateKey) &&
      readMember(obj, "translateModel", c.TranslateModel) &&
      readMember(obj, "targetLang", c.TargetLang) && readMember(obj, "autoPregen", c.AutoPregen) &&
      readMember(obj, "pauseOnFullscreen", c.PauseOnFullscreen);
  if (!ok) return Error("subtitles: a member has the wrong type");
  return c;
}

ordered_json subtitleConfigToJSON(const SubtitleConfig& c) {
  ordered_json j = ordered_json::object();
  // A member left out reads back as empty, so nothing is lost by skipping it.
  auto putIfSet = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["asrEngine"] = c.ASREngine;
  putIfSet("whisperBin", c.WhisperBin);
  j["whisperModel"] = c.WhisperModel;
  j["vadModel"] = c.VADModel;
  j["sourceLang"] = c.SourceLang;
  putIfSet("asrApiUrl", c.ASRApiURL);
  putIfSet("asrApiKey", c.ASRApiKey);
  // Left out when empty although it has a default; normalising after the next read puts
  // "whisper-1" back.
  putIfSet("asrApiModel", c.ASRApiModel);
  j["translateEnabled"] = c.TranslateEnabled;
  j["translateMode"] = c.TranslateMode;
  putIfSet("llamaBin", c.LlamaBin);
  j["llamaModel"] = c.LlamaModel;
  putIfSet("translateUrl", c.TranslateURL);
  putIfSet("translateKey", c.TranslateKey);
  putIfSet("translateModel", c.TranslateModel);
  j["targetLang"] = c.TargetLang;
  // Tests presence, not value: an explicit false is written, while an absent switch stays absent
  // and keeps its own default.
  if (c.AutoPregen) j["autoPregen"] = *c.AutoPregen;
  if (c.PauseOnFullscreen) j["pauseOnFullscreen"] = *c.PauseOnFullscreen;
  return j;
}

SubtitleConfigPublic toPublic(const SubtitleConfig& c) {
  SubtitleConfigPublic p;
  p.ASREngine = c.ASREngine;
  p.WhisperBin = c.WhisperBin;
  p.WhisperModel = c.WhisperModel;
  p.VADModel = c.VADModel;
  p.SourceLang = c.SourceLang;
  p.ASRApiURL = c.ASRApiURL;
  // Only whether a key is there crosses over, never its text. A key of blanks alone would count as
  // stored, which normalising beforehand rules out.
  p.HasASRApiKey = !c.ASRApiKey.empty();
  p.ASRApiModel = c.ASRApiModel;
  p.TranslateEnabled = c.TranslateEnabled;
  p.TranslateMode = c.TranslateMode;
  p.LlamaBin = c.LlamaBin;
  p.LlamaModel = c.LlamaModel;
  p.TranslateURL = c.TranslateURL;
  p.HasTranslateKey = !c.TranslateKey.empty();
  p.TranslateModel = c.TranslateModel;
  p.TargetLang = c.TargetLang;
  p.AutoPregen = c.autoPregenEnabled();
  p.PauseOnFullscreen = c.pauseOnFullscreenEnabled();
  return p;
}

// Names match the stored form except for the two key members, which become booleans under names
// subtitleConfigFromJSON does not read. Settings read back from this object therefore have empty
// keys.
ordered_json toJSON(const SubtitleConfigPublic& p) {
  return ordered_json{{"asrEngine", p.ASREngine},
                      {"whisperBin", p.WhisperBin},
                      {"whisperModel", p.WhisperModel},
                      {"vadModel", p.VADModel},
                      {"sourceLang", p.SourceLang},
                      {"asrApiUrl", p.ASRApiURL},
                      {"hasAsrApiKey", p.HasASRApiKey},
                      {"asrApiModel", p.ASRApiModel},
                      {"translateEnabled", p.TranslateEnabled},
                      {"translateMode", p.TranslateMode},
                      {"llamaBin", p.LlamaBin},
                      {"llamaModel", p.LlamaModel},
                      {"translateUrl", p.TranslateURL},
                      {"hasTranslateKey", p.HasTranslateKey},
                      {"translateModel", p.TranslateModel},
                      {"targetLang", p.TargetLang},
                      {"autoPregen", p.AutoPregen},
                      {"pauseOnFullscreen", p.PauseOnFullscreen}};
}

}  // namespace kelloma
