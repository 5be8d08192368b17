/*
 * Turns the engine and model names in the subtitle settings into files that exist on disk and
 * gathers them in a GenerationPlan. Programs and models have separate lookups, both reporting a
 * miss as an empty string, and the two usability checks rest on that convention. No lookup result
 * is stored, so two calls can differ when a download finishes in between.
 */
#include "subtitles/subtitle_engines.h"

#include "platform/file_system.h"
#include "platform/process_runner.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Any kind of entry counts, a folder too.
bool entryExists(const std::string& path) { return readFileInfo(path).has_value(); }

std::string resolveProgram(const std::string& chosen, const std::string& engDir,
                           const std::string& folder, const std::string& program) {
  // A chosen path with nothing behind it falls through to the next place, so a stale setting does
  // not hide an unpacked engine.
  if (!chosen.empty() && entryExists(chosen)) return chosen;
  std::string unpacked = joinPath(joinPath(engDir, folder), program);
  if (entryExists(unpacked)) return unpacked;
  return findExecutable(program);
}

}  // namespace

std::string whisperProgramName() { return "whisper-cli" + std::string(kProgramSuffix); }
std::string llamaProgramName() { return "llama-server" + std::string(kProgramSuffix); }

// Members are initialised in the order the class declares them. deps_ is declared after the
// strings, so they are copied out before std::move empties deps; declaring it first would break
// that.
SubtitleEngines::SubtitleEngines(SubtitleDeps deps)
    : dataDir(deps.dataDir),
      subsDir(deps.subsDir),
      engDir(deps.engDir),
      modelDir(deps.modelDir),
      ffmpegPath(deps.ffmpegPath),
      deps_(std::move(deps)) {}

void SubtitleEngines::makeFolders() const {
  // Created with the process's umask (022), that is mode 0755.
  for (const std::string* dir : {&subsDir, &engDir, &modelDir}) {
    // A failure shows up later, when something is written there.
    (void)createDirectories(*dir);
  }
}

std::string SubtitleEngines::resolveWhisperBin(const SubtitleConfig& settings) const {
  return resolveProgram(settings.WhisperBin, engDir, "whisper-cpp", whisperProgramName());
}

std::string SubtitleEngines::resolveLlamaBin(const SubtitleConfig& settings) const {
  return resolveProgram(settings.LlamaBin, engDir, "llama-cpp", llamaProgramName());
}

std::string SubtitleEngines::resolveModelPath(const std::string& name) const {
  std::string n(trimUnicodeSpace(name));
  // Tested before the join: an unset name could otherwise resolve to modelDir itself, which
  // entryExists accepts because folders count.
  if (n.empty()) return "";
  std::string path = isAbsolutePath(n) ? n : joinPath(modelDir, n);
  return entryExists(path) ? path : "";
}

bool SubtitleEngines::speechEngineUsable(const SubtitleConfig& settings) const {
  if (ffmpegPath.empty()) return false;
  if (settings.ASREngine == "whisper_cpp") {
    return !resolveWhisperBin(settings).empty() && !resolveModelPath(settings.WhisperModel).empty();
  }
  // Any other engine name is unusable. The URL only has to be non-empty; the service is not
  // contacted.
  return settings.ASREngine == "openai_http" && !settings.ASRApiURL.empty();
}

bool SubtitleEngines::translationUsable(const SubtitleConfig& settings) const {
  if (!settings.TranslateEnabled) return false;
  if (settings.TranslateMode == "openai_http") return !settings.TranslateURL.empty();
  return settings.TranslateMode == "local_llama" && !resolveLlamaBin(settings).empty() &&
         !resolveModelPath(settings.LlamaModel).empty();
}

// Does not check speechEngineUsable: a program or model that was not found goes into the plan as
// an empty path. The llama fields are filled even when plan.translate is false.
GenerationPlan SubtitleEngines::generationPlan(const std::string& videoPath,
                                               const SubtitleConfig& settings) const {
  GenerationPlan plan;
  plan.ffmpegPath = ffmpegPath;
  plan.videoPath = videoPath;
  plan.subsDir = subsDir;
  plan.settings = settings;
  plan.whisper = {resolveWhisperBin(settings), resolveModelPath(settings.WhisperModel),
                  resolveModelPath(settings.VADModel)};
  plan.translate = translationUsable(settings);
  plan.llamaProgram = resolveLlamaBin(settings);
  plan.llamaModel = resolveModelPath(settings.LlamaModel);
  plan.durationMs = deps_.videoDurationMs;
  plan.log = deps_.log;
  return plan;
}

SubtitleDeps withDataFolders(SubtitleDeps deps, const std::string& dataDir) {
  deps.dataDir = dataDir;
  deps.subsDir = joinPath(dataDir, "subs");
  deps.engDir = joinPath(dataDir, "engines");
  deps.modelDir = joinPath(dataDir, "models");
  return deps;
}

}  // namespace kelloma
