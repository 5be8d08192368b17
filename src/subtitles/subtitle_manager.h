// The one subtitle manager of the process: the folders that subtitle generation shares, and where
// the engine programs and model files are found on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "config/subtitle_config.h"
#include "pregen/pregen_candidates.h"
#include "subtitles/component_downloads.h"
#include "subtitles/sub_job_state.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelloma {

// The refusal of work whose background task the system had no thread for.
inline constexpr const char* kNoTaskText = "系统资源不足，无法启动后台任务";

struct Server;
struct ephemeralLlama;
struct SubtitleEngineStatus;

// The slot of a local translation server that a task hands to the generation core.
using LlamaHolder = std::unique_ptr<ephemeralLlama>;
// Progress of a generation: percentage (negative: unchanged), phase, text.
using GenerateProgressFn =
    std::function<void(int pct, const std::string& phase, const std::string& text)>;
// A stand-in for the generation core in background pre-generation (tests): the item's stop
// token, the video's full path, the settings, the run's translation-server holder and the
// progress callback.
using PregenRunner =
    std::function<Status(std::stop_token, const std::string& fullPath, const SubtitleConfig&,
                         LlamaHolder& holder, const GenerateProgressFn& progress)>;

// Waits of background pre-generation; tests shorten them.
struct PregenTimings {
  std::chrono::milliseconds turnWait{2000};        // a paused run's wait between turns
  std::chrono::milliseconds watchdogPeriod{2000};  // the item watchdog's period
  std::chrono::milliseconds watcherDelay{8000};    // the idle watcher's first sleep
  std::chrono::milliseconds watcherPeriod{45000};  // the idle watcher's period
};

// Engine program file names on this platform.
std::string whisperProgramName();  // "whisper-cli" (with ".exe" on Windows)
std::string llamaProgramName();    // "llama-server" (with ".exe" on Windows)

class SubtitleManager {
 public:
  SubtitleManager(Server& srv, std::string subsDir, std::string engDir, std::string modelDir)
      : srv(srv),
        subsDir(std::move(subsDir)),
        engDir(std::move(engDir)),
        modelDir(std::move(modelDir)) {}
  SubtitleManager(const SubtitleManager&) = delete;
  SubtitleManager& operator=(const SubtitleManager&) = delete;
  // Cancels the foreground job and waits until every job task has returned.
  ~SubtitleManager();

  Server& srv;
  const std::string subsDir;   // subtitle cache root
  const std::string engDir;    // unpacked engine programs
  const std::string modelDir;  // model files

  // The foreground generation job (subtitles/generate_job.h). jobMu guards the fields below it
  // and is held only to copy or change them, never while a program runs or a request waits.
  mutable std::mutex jobMu;
  SubJobState job;
  std::optional<std::stop_source> jobCancel;  // cancels the registered job's task
  // Number of the registered job. A job task's updates apply only while its number is current,
  // so a replaced job's late reports never touch the job that replaced it.
  uint64_t jobGen = 0;
  int jobTasks = 0;  // job tasks that have not returned yet
  std::condition_variable jobTasksDone;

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

  // ---- Engine status (engine_status.cc) ----

  // The dashboard's record of engines, models, settings, job, pre-generation, download and
  // catalogue. Takes the locks one after the other, never two at once; starts no program.
  SubtitleEngineStatus buildStatus();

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

  // ---- Background pre-generation: candidates and statistics (pregen_candidates.cc) ----

  // Walks the roots (only filter's when not empty) for video files; see PregenScan.
  PregenScan scanPregenCandidates(const std::string& filter, bool automatic);
  // Starts a statistics scan on a task unless one ran less than 12 seconds ago (force: always).
  // The caller holds pregenMu.
  void refreshPregenStatsLocked(bool force);
  // Marks the statistics stale, so the next snapshot refreshes them.
  void invalidatePregenStats();
  // A copy of the state with AutoEnabled, TotalParts, CachedParts and QueuedCount filled in.
  SubPregenState snapshotPregenStatus();
  // Whether a speech engine is usable for a run; the error text says what is missing.
  Status checkPregenEngineReady(const SubtitleConfig& settings);
  // Whether pre-generation has nothing left to do for the video at path.
  bool hasCompleteSubtitles(const std::string& path, const SubtitleConfig& settings);

  // ---- Background pre-generation: scheduler and control (pregen_scheduler.cc) ----

  // Queues the candidates of filter (empty: all roots) into the run, starting one when none
  // exists. Returns the state, and the readiness message as error when no engine is usable.
  std::pair<SubPregenState, Status> startPregen(const std::string& filter, bool automatic);
  SubPregenState pausePregen();
  SubPregenState resumePregen();
  SubPregenState cancelPregen();
  // Called by the foreground job's start once it is registered: cancels the item being
  // generated so that the run yields at its next turn.
  void preemptPregenForForeground();
  // The foreground job's Running flag.
  bool isForegroundJobRunning();
  // Shortens the run's wait; never blocks.
  void wakePregen();
  // The body of a run task; gen identifies the run, so that a cancelled run's task never
  // changes a newer run's state.
  void runPregenLoop(std::stop_token run, uint64_t gen);
  // Starts the idle watcher, once at start-up.
  void startPregenWatcher();

  std::mutex pregenMu;
  // Everything below up to pregenRunner is guarded by pregenMu.
  SubPregenState pregen;
  std::deque<pregenItem> pregenQueue;
  std::function<void()> pregenCancel;      // absent when no run exists
  std::function<void()> pregenItemCancel;  // absent between items
  std::map<std::string, std::chrono::system_clock::time_point> pregenFailed;
  std::chrono::system_clock::time_point pregenStatsAt{};  // epoch: stale
  int64_t pregenTotalParts = 0;
  int64_t pregenCachedParts = 0;
  uint64_t pregenRunGen = 0;  // grows with every new run and every cancel
  PregenRunner pregenRunner;  // absent in normal operation

  // The wake signal: capacity one, a send never blocks.
  std::mutex pregenWakeMu;
  std::condition_variable_any pregenWakeCv;
  bool pregenWakePending = false;  // guarded by pregenWakeMu

  // Seams for tests, set before any task starts: the clock, the full-screen test, the foreground
  // job test (until the job itself answers), and the waits.
  std::function<std::chrono::system_clock::time_point()> pregenClock;
  std::function<bool()> fullscreenTest;
  std::function<bool()> foregroundJobTest;
  PregenTimings pregenTimings;
  std::atomic<int> pregenStatsScans{0};  // statistics scans started, for tests

  std::chrono::system_clock::time_point pregenNow() const;
  // The full-screen test through its seam.
  bool fullscreenBusy();
  // Cancels item when, every watchdog period until done or item fires, a foreground job runs or
  // (setting on) a full-screen application is found.
  void startItemWatchdog(std::shared_ptr<std::stop_source> item,
                         std::shared_ptr<std::stop_source> done);
  // One video of a run through the generation core.
  Status generateForPregen(std::stop_token stop, const std::string& fullPath,
                           const SubtitleConfig& settings, LlamaHolder& holder,
                           const GenerateProgressFn& progress);

  // Last member: destroyed first, it stops and joins every background task while the fields
  // above still exist.
  TaskGroup tasks;
};

// Makes the manager of srv with the "subs", "engines" and "models" folders of the data directory,
// creating them (mode 0755, failures ignored).
std::unique_ptr<SubtitleManager> newSubtitleManager(Server& srv);

}  // namespace kelloma
