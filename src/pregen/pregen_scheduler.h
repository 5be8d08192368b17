// Background pre-generation: one run at a time works a queue of videos that still need subtitles,
// yielding to the foreground job, full-screen applications and the dashboard's pause; an idle
// watcher starts runs for new videos when the setting asks for it. Thread-safety: every public
// operation may be called from any thread. One lock guards the run's state, queue, failures and
// statistics, held only to copy or change them, never while a program runs or a scan walks the
// roots; the wake signal has a lock of its own. The seams for tests are given at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/config_types.h"
#include "config/subtitle_config.h"
#include "library/library_index.h"
#include "pregen/pregen_candidates.h"
#include "subtitles/foreground_job.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/llama_server.h"
#include "subtitles/subtitle_engines.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelloma {

// The slot of a local translation server that a run hands to the generation core.
using LlamaHolder = std::unique_ptr<EphemeralLlama>;
// A stand-in for the generation core (tests): the item's stop token, the video's full path, the
// settings, the run's translation-server holder and the progress callback.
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

// What pre-generation uses from the rest of the process.
struct PregenDeps {
  // Folders, tools and the generation plans. Outlives the scheduler.
  const SubtitleEngines* engines = nullptr;
  std::function<SubtitleConfig()> settings;     // the current subtitle settings
  std::function<void(const std::string&)> log;  // a line for the activity log
  std::function<std::vector<RootDef>()> roots;  // the media folders as configured now
  std::function<bool()> foregroundJobRunning;   // the foreground job's Running flag
  // The library's index, walked instead of the disk when it holds a root; may be absent.
  const LibraryIndex* index = nullptr;
};

// What tests replace; each empty function means the real one.
struct PregenSeams {
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<bool()> fullscreen;  // a full-screen application is in front
  PregenTimings timings;
};

// The scheduler also observes the foreground job: whoever wires it registers it with the job
// (ForegroundJob::setObserver) and removes it again before destroying it.
class PregenScheduler : public ForegroundJobObserver {
 public:
  using SysClock = std::chrono::system_clock;

  explicit PregenScheduler(PregenDeps deps, PregenSeams seams = {});
  PregenScheduler(const PregenScheduler&) = delete;
  PregenScheduler& operator=(const PregenScheduler&) = delete;
  // Stops the run, the watcher and every scan, and waits for them.
  ~PregenScheduler() override = default;

  // ---- Control ----

  // Queues the candidates of filter (empty: all roots) into the run, starting one when none
  // exists. Returns the state, and the readiness message as error when no engine is usable.
  std::pair<SubPregenState, Status> start(const std::string& filter, bool automatic);
  SubPregenState pause();
  SubPregenState resume();
  SubPregenState cancel();
  // Cancels the item being generated so that the run yields at its next turn.
  void preemptForForeground();
  // The foreground job's Running flag.
  bool isForegroundJobRunning();
  // Shortens the run's wait; never blocks.
  void wake();
  // Starts the idle watcher, once at start-up.
  void startWatcher();

  // ---- Candidates and statistics (pregen_candidates.cc) ----

  // Walks the roots (only filter's when not empty) for video files; see PregenScan.
  PregenScan scanCandidates(const std::string& filter, bool automatic);
  // Starts a statistics scan on a task unless one ran less than 12 seconds ago (force: always).
  void refreshStats(bool force);
  // Marks the statistics stale, so the next snapshot refreshes them.
  void invalidateStats();
  // A copy of the state with AutoEnabled, TotalParts, CachedParts and QueuedCount filled in.
  SubPregenState snapshotStatus();
  // Whether a speech engine is usable for a run; the error text says what is missing.
  Status checkEngineReady(const SubtitleConfig& settings);
  // Whether pre-generation has nothing left to do for the video at path.
  bool hasCompleteSubtitles(const std::string& path, const SubtitleConfig& settings);
  // Remembers that the video at path failed at, so scans skip it for the retry delay.
  void recordFailure(const std::string& path, SysClock::time_point at);

  // ---- ForegroundJobObserver ----
  void foregroundJobStarted() override { preemptForForeground(); }
  void foregroundJobEnded() override;
  void foregroundJobCancelled() override { wake(); }

  // ---- For testing ----

  // Replaces the generation core (nullptr: the real one again).
  void setRunnerForTesting(PregenRunner runner) EXCLUDES(mu_);
  // Statistics scans started so far.
  int statsScansForTesting() const { return statsScans_.load(); }
  // Turns taken so far: one per pass of a run's loop and one per period of the idle watcher,
  // counted once the pass has decided what to do, so that a test can wait for turns to pass
  // instead of for time.
  uint64_t turnsForTesting() const { return turns_.load(); }

 private:
  // What the run does after looking at its holds for this turn.
  enum class Turn { kWork, kWait, kEnd };
  // The next queued video, or why there is none.
  struct Next {
    enum { kItem, kFinished, kPaused, kGone } what = kGone;
    PregenItem item;               // kItem
    int64_t done = 0, failed = 0;  // kFinished: the run's counts
  };

  SysClock::time_point now() const;
  bool fullscreenBusy();
  SubtitleConfig settings() const { return deps_.settings(); }
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

  // Runs change under the lock when gen is still the current run; false (and nothing done) when
  // a cancel or a newer run has taken the state over.
  // change is declared REQUIRES(mu_).
  template <typename F>
  bool ifCurrent(uint64_t gen, F&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (gen != runGen_) return false;
    change();
    return true;
  }

  // refreshStats with mu_ held.
  void refreshStatsLocked(bool force) REQUIRES(mu_);
  // The body of a run task; gen identifies the run, so that a cancelled run's task never changes
  // a newer run's state.
  void runLoop(std::stop_token run, uint64_t gen);
  // The user's pause, the foreground job and full-screen applications hold the run this turn.
  Turn checkHolds(std::stop_token run, uint64_t gen, const SubtitleConfig& settings,
                  LlamaHolder& holder);
  // Waits for the turn's end: the period, a wake signal or the run's end. False: the run ended.
  bool waitTurn(std::stop_token run);
  // Takes the next item off the queue, ending the run when the queue is empty.
  Next takeNext(uint64_t gen);
  // Generates one item; true when the run goes on.
  bool runItem(std::stop_token run, uint64_t gen, PregenItem item, const SubtitleConfig& settings,
               LlamaHolder& holder);
  // Cancels item when, every watchdog period until done or item fires, a foreground job runs or
  // (setting on) a full-screen application is found.
  void startItemWatchdog(std::shared_ptr<std::stop_source> item,
                         std::shared_ptr<std::stop_source> done);
  // One video through the generation core.
  Status generateItem(std::stop_token stop, const std::string& fullPath,
                      const SubtitleConfig& settings, LlamaHolder& holder,
                      const GenerateProgressFn& progress);

  const PregenDeps deps_;
  const PregenSeams seams_;

  Mutex mu_;
  SubPregenState state_ GUARDED_BY(mu_);
  std::deque<PregenItem> queue_ GUARDED_BY(mu_);
  std::function<void()> cancelRun_ GUARDED_BY(mu_);   // absent when no run exists
  std::function<void()> cancelItem_ GUARDED_BY(mu_);  // absent between items
  std::map<std::string, SysClock::time_point> failed_ GUARDED_BY(mu_);
  SysClock::time_point statsAt_ GUARDED_BY(mu_){};  // epoch: stale
  // One statistics scan at a time: on a large library a scan outlasts the throttle, and scans
  // started beside it would only pile up. A refresh asked during a scan makes it run once more.
  bool statsScanning_ GUARDED_BY(mu_) = false;
  bool statsRescan_ GUARDED_BY(mu_) = false;
  int64_t totalParts_ GUARDED_BY(mu_) = 0;
  int64_t cachedParts_ GUARDED_BY(mu_) = 0;
  uint64_t runGen_ GUARDED_BY(mu_) = 0;  // grows with every new run and every cancel
  PregenRunner runner_ GUARDED_BY(mu_);  // absent in normal operation

  // The wake signal: capacity one, a send never blocks.
  Mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakePending_ GUARDED_BY(wakeMu_) = false;

  std::atomic<int> statsScans_{0};  // statistics scans started
  std::atomic<uint64_t> turns_{0};  // see turnsForTesting

  // Last member: destroyed first, it stops and joins every task while the fields above exist.
  TaskGroup tasks_;
};

}  // namespace kelloma
