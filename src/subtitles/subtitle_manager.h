// The one subtitle manager of the process: the folders that subtitle generation shares, where the
// engine programs and model files are found on disk, the foreground job and the component
// download. Thread-safety: the folder paths and the dependencies are fixed at construction and
// read freely; jobMu guards the job's fields and dlMu the download's, each held only to copy or
// change them, never while a program runs, a request waits or the other lock is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "config/subtitle_config.h"
#include "subtitles/component_downloads.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/sub_job_state.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelloma {

// The refusal of work whose background task the system had no thread for.
inline constexpr const char* kNoTaskText = "系统资源不足，无法启动后台任务";

struct SubtitleEngineStatus;

// What the manager needs from the rest of the process, given once at construction.
struct SubtitleDeps {
  std::string dataDir;     // the private data directory; downloads install below it
  std::string subsDir;     // subtitle cache root
  std::string engDir;      // unpacked engine programs
  std::string modelDir;    // model files
  std::string ffmpegPath;  // empty when ffmpeg was not found
  std::function<SubtitleConfig()> settings;     // the current subtitle settings
  std::function<void(const std::string&)> log;  // a line for the activity log
  VideoDurationFn videoDurationMs;              // see GenerationPlan
};

// What the foreground job tells the one who must make way for it (background pre-generation).
// Each call returns soon and never calls back into the manager.
class ForegroundJobObserver {
 public:
  virtual ~ForegroundJobObserver() = default;
  // A job was registered (the job lock is released by now).
  virtual void foregroundJobStarted() = 0;
  // A job task ended, whatever its outcome.
  virtual void foregroundJobEnded() = 0;
  // The registered job was cancelled by request.
  virtual void foregroundJobCancelled() = 0;
};

// Engine program file names on this platform.
std::string whisperProgramName();  // "whisper-cli" (with ".exe" on Windows)
std::string llamaProgramName();    // "llama-server" (with ".exe" on Windows)

class SubtitleManager {
 public:
  explicit SubtitleManager(SubtitleDeps deps);
  SubtitleManager(const SubtitleManager&) = delete;
  SubtitleManager& operator=(const SubtitleManager&) = delete;
  // Cancels the foreground job and waits until every task has returned.
  ~SubtitleManager();

  const std::string dataDir;
  const std::string subsDir;
  const std::string engDir;
  const std::string modelDir;
  // Written at start-up before any job starts; tests change it between jobs.
  std::string ffmpegPath;

  // The current subtitle settings.
  SubtitleConfig settings() const { return deps_.settings(); }
  // Adds line to the activity log (nowhere when no log was given).
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

  // Sets (or, with nullptr, removes) the observer of the foreground job. Removing waits until a
  // call to the old observer in progress has returned, so that one may then be destroyed.
  void setJobObserver(ForegroundJobObserver* observer);
  // Tells the observer, if any, through fn.
  void notifyJobObserver(void (ForegroundJobObserver::*fn)());

  // The recognizer program: WhisperBin when something exists there, else the one unpacked in
  // engDir/whisper-cpp, else one on the search path; empty when none is found.
  std::string resolveWhisperBin(const SubtitleConfig& settings) const;
  // The same for the local translation server: LlamaBin, engDir/llama-cpp, the search path.
  std::string resolveLlamaBin(const SubtitleConfig& settings) const;
  // A model named by an absolute path or by a file name inside modelDir (surrounding blanks
  // ignored); empty when nothing exists there. A relative name is looked up nowhere else.
  std::string resolveModelPath(const std::string& name) const;

  // The speech engine is usable: ffmpeg was found, and either whisper_cpp with its program and
  // model present, or openai_http with a service URL.
  bool speechEngineUsable(const SubtitleConfig& settings) const;
  // Translation is usable: enabled, and either openai_http with a service URL, or local_llama
  // with its program and model present.
  bool translationUsable(const SubtitleConfig& settings) const;

  // The generation of videoPath with settings: every program, model and service located now.
  GenerationPlan generationPlan(const std::string& videoPath, const SubtitleConfig& settings) const;

  // The dashboard's record of engines, models, settings, job, download and catalogue; the
  // pre-generation part is left for its owner to fill in. Takes the locks one after the other,
  // never two at once; starts no program.
  SubtitleEngineStatus buildStatus();

  // ---- The foreground generation job (subtitles/generate_job.h) ----

  // jobMu guards the fields below it.
  mutable std::mutex jobMu;
  SubJobState job;
  std::optional<std::stop_source> jobCancel;  // cancels the registered job's task
  // Number of the registered job. A job task's updates apply only while its number is current,
  // so a replaced job's late reports never touch the job that replaced it.
  uint64_t jobGen = 0;
  int jobTasks = 0;  // job tasks that have not returned yet

  // ---- Component downloads (component_downloads.cc) ----

  // Starts the download of catalogue row id on a task of its own. Refuses, in this order: an
  // unknown id ("未知组件: %s"), any start while a download runs ("已有组件正在下载中"), then a
  // row that has nothing to install on this system or no pinned digest.
  Status startAssetDownload(const std::string& id);
  // The body of the download task: fetch, digest check, install, and the state and log lines.
  void runAssetDownload(std::stop_token stop, const DownloadAsset& asset);

  std::mutex dlMu;
  DownloadState dl;                // guarded by dlMu
  std::function<void()> dlCancel;  // guarded by dlMu; kept, never called

 private:
  SubtitleDeps deps_;
  // The observer and the calls to it in progress, guarded by observerMu_; the calls themselves
  // run without the lock.
  std::mutex observerMu_;
  std::condition_variable observerIdle_;
  ForegroundJobObserver* observer_ = nullptr;
  int observerCalls_ = 0;

 public:
  // Last member: destroyed first, it stops and joins every task (the job's and the download's)
  // while the fields above still exist.
  TaskGroup tasks;
};

// Makes the manager with deps, creating its subs, engines and models folders (mode 0755,
// failures ignored).
std::unique_ptr<SubtitleManager> newSubtitleManager(SubtitleDeps deps);

// The subs, engines and models folders of dataDir filled into deps.
SubtitleDeps withDataFolders(SubtitleDeps deps, const std::string& dataDir);

}  // namespace kelloma
