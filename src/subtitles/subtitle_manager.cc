/*
 * Locates the engine programs and model files, judges from them and the settings whether
 * recognition and translation can run, and packs the findings into a plan for one video. Nothing
 * found is remembered: each lookup checks the disk again, so a component installed later is picked
 * up by the next call. An empty string means "not found" throughout, and the usability checks rest
 * on that. The remaining code handles lifetime: shutdown cancels the job, and calls to the
 * observer are counted so that its removal can wait for them.
 */
#include "subtitles/subtitle_manager.h"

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
  // A configured path where nothing exists is passed over without an error, and the search goes on
  // with the unpacked copy.
  if (!chosen.empty() && entryExists(chosen)) return chosen;
  std::string unpacked = joinPath(joinPath(engDir, folder), program);
  if (entryExists(unpacked)) return unpacked;
  return findExecutable(program);
}

}  // namespace

std::string whisperProgramName() { return "whisper-cli" + std::string(kProgramSuffix); }
std::string llamaProgramName() { return "llama-server" + std::string(kProgramSuffix); }

// Members are initialised in the order the class declares them, so the path copies are taken
// before deps is moved into deps_, which is declared after them.
SubtitleManager::SubtitleManager(SubtitleDeps deps)
    : dataDir(deps.dataDir),
      subsDir(deps.subsDir),
      engDir(deps.engDir),
      modelDir(deps.modelDir),
      ffmpegPath(deps.ffmpegPath),
      deps_(std::move(deps)) {}

SubtitleManager::~SubtitleManager() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(jobMu);
    // The copy shares its stop state with the original, so a request through it reaches the job's
    // task even though jobMu is released first.
    cancel = jobCancel;
  }
  if (cancel) cancel->request_stop();  // outside the lock: it kills the job's programs
  // The task group, destroyed next, waits for the job's task.
}

void SubtitleManager::setJobObserver(ForegroundJobObserver* observer) {
  std::unique_lock lock(observerMu_);
  observer_ = observer;
  // The pointer is already swapped here, so calls that begin during the wait go to the new
  // observer. An observer must not call this from its own callback: that call is still counted,
  // and the wait would never end.
  observerIdle_.wait(lock, [this] { return observerCalls_ == 0; });
}

void SubtitleManager::notifyJobObserver(void (ForegroundJobObserver::*fn)()) {
  ForegroundJobObserver* observer;
  {
    std::lock_guard lock(observerMu_);
    observer = observer_;
    if (observer == nullptr) return;
    // Counted under the same lock that read the pointer; otherwise setJobObserver could see zero
    // calls and return just before this one starts.
    ++observerCalls_;
  }
  (observer->*fn)();  // outside the lock: the observer takes its own
  std::lock_guard lock(observerMu_);
  if (--observerCalls_ == 0) observerIdle_.notify_all();
}

std::string SubtitleManager::resolveWhisperBin(const SubtitleConfig& settings) const {
  return resolveProgram(settings.WhisperBin, engDir, "whisper-cpp", whisperProgramName());
}

std::string SubtitleManager::resolveLlamaBin(const SubtitleConfig& settings) const {
  return resolveProgram(settings.LlamaBin, engDir, "llama-cpp", llamaProgramName());
}

std::string SubtitleManager::resolveModelPath(const std::string& name) const {
  std::string n(trimUnicodeSpace(name));
  if (n.empty()) return "";
  std::string path = isAbsolutePath(n) ? n : joinPath(modelDir, n);
  return entryExists(path) ? path : "";
}

bool SubtitleManager::speechEngineUsable(const SubtitleConfig& settings) const {
  if (ffmpegPath.empty()) return false;
  if (settings.ASREngine == "whisper_cpp") {
    return !resolveWhisperBin(settings).empty() && !resolveModelPath(settings.WhisperModel).empty();
  }
  // An engine name other than the two known ones ends here as unusable.
  return settings.ASREngine == "openai_http" && !settings.ASRApiURL.empty();
}

bool SubtitleManager::translationUsable(const SubtitleConfig& settings) const {
  if (!settings.TranslateEnabled) return false;
  if (settings.TranslateMode == "openai_http") return !settings.TranslateURL.empty();
  return settings.TranslateMode == "local_llama" && !resolveLlamaBin(settings).empty() &&
         !resolveModelPath(settings.LlamaModel).empty();
}

GenerationPlan SubtitleManager::generationPlan(const std::string& videoPath,
                                               const SubtitleConfig& settings) const {
  GenerationPlan plan;
  plan.ffmpegPath = ffmpegPath;
  plan.videoPath = videoPath;
  plan.subsDir = subsDir;
  plan.settings = settings;
  plan.whisper = {resolveWhisperBin(settings), resolveModelPath(settings.WhisperModel),
                  resolveModelPath(settings.VADModel)};
  plan.translate = translationUsable(settings);
  // The llama paths are looked up even when translate is false, so they may be empty; translate is
  // the field that says whether they count.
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

std::unique_ptr<SubtitleManager> newSubtitleManager(SubtitleDeps deps) {
  auto m = std::make_unique<SubtitleManager>(std::move(deps));
  // Created with the process's umask (022), that is mode 0755.
  for (const std::string* dir : {&m->subsDir, &m->engDir, &m->modelDir}) {
    // A failure shows up later, when something is written there.
    (void)createDirectories(*dir);
  }
  return m;
}

}  // namespace kelloma
