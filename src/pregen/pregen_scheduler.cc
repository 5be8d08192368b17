/*
 * Generates subtitles in the background for queued videos, one at a time, on a task that start()
 * spawns; a periodic watcher calls start() as well. Queue, state and cancel functions are shared
 * under mu_: a set cancelRun_ means a run exists, and runGen_ numbers the runs so that a cancelled
 * run's task can no longer write the state. Each turn of the run checks the holds (user pause,
 * foreground job, full-screen application), takes an item and generates it under a watchdog. An
 * interrupted item goes back to the front of the queue.
 */
#include "pregen/pregen_scheduler.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "util/stoppable_sleep.h"

namespace kelloma {
namespace {

// Cancels through a shared stop source; a copy of the function is all a caller keeps.
std::function<void()> cancelFunction(const std::shared_ptr<std::stop_source>& src) {
  return [src] { src->request_stop(); };
}

// The reset leaves the holder empty, so a second release, as at a hold and again at the run's end,
// does nothing.
void releaseHolder(LlamaHolder& holder) {
  if (holder) {
    holder->close();
    holder.reset();
  }
}

// Runs fn when the scope ends.
template <typename F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

// Only a user's pause lasts until resume(), cancel() or a manual start; takeNext() lifts the other
// reasons once their hold has passed.
bool userPaused(const SubPregenState& s) { return s.Paused && s.PauseReason == "user"; }

}  // namespace

PregenScheduler::PregenScheduler(PregenDeps deps, PregenSeams seams)
    : deps_(std::move(deps)), seams_(std::move(seams)) {}

PregenScheduler::SysClock::time_point PregenScheduler::now() const {
  return seams_.clock ? seams_.clock() : SysClock::now();
}

bool PregenScheduler::isForegroundJobRunning() {
  return deps_.foregroundJobRunning && deps_.foregroundJobRunning();
}

bool PregenScheduler::fullscreenBusy() {
  return seams_.fullscreen ? seams_.fullscreen() : isUserBusyFullscreen();
}

void PregenScheduler::setRunnerForTesting(PregenRunner runner) {
  MutexLock lock(mu_);
  runner_ = std::move(runner);
}

// The flag is set under wakeMu_ before the notification, so a wake that comes while the run is not
// waiting is kept for its next waitTurn().
void PregenScheduler::wake() {
  {
    MutexLock lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

void PregenScheduler::foregroundJobEnded() {
  invalidateStats();
  wake();
}

// Adds what the scan finds to the existing run, or begins a new one. The scan and snapshotStatus()
// take mu_ themselves, so both stay outside the locked block.
std::pair<SubPregenState, Status> PregenScheduler::start(const std::string& filter,
                                                         bool automatic) {
  SubtitleConfig settings = this->settings();
  if (Status ready = checkEngineReady(settings); !ready.ok()) return {snapshotStatus(), ready};

  PregenScan scan = scanCandidates(filter, automatic);
  bool added = false;
  bool newRun = false;
  size_t queued = 0;
  uint64_t gen = 0;
  auto runStop = std::make_shared<std::stop_source>();
  {
    MutexLock lock(mu_);
    totalParts_ = scan.Total;
    cachedParts_ = scan.Cached;
    statsAt_ = now();
    bool runExists = static_cast<bool>(cancelRun_);
    if (scan.Candidates.empty()) {
      // With a run in progress its own message stands, even when the scan finds nothing new.
      if (!runExists) {
        state_.Message = "全部视频已有字幕";
        state_.Paused = false;
        state_.PauseReason.clear();
      }
    } else if (runExists) {
      for (PregenItem& c : scan.Candidates) {
        // Compares with waiting items only. The item in work has left the queue and may be added
        // again; runLoop() passes it over once its subtitles are complete.
        bool waiting = std::any_of(queue_.begin(), queue_.end(),
                                   [&](const PregenItem& q) { return q.FullPath == c.FullPath; });
        if (!waiting) {
          queue_.push_back(std::move(c));
          added = true;
        }
      }
      // A manual start also lifts the user's pause; an automatic one must not.
      if (!automatic && userPaused(state_)) {
        state_.Paused = false;
        state_.PauseReason.clear();
      }
    } else {
      newRun = true;
      gen = ++runGen_;
      cancelRun_ = cancelFunction(runStop);
      cancelItem_ = nullptr;
      queue_.assign(std::make_move_iterator(scan.Candidates.begin()),
                    std::make_move_iterator(scan.Candidates.end()));
      queued = queue_.size();
      SubPregenState fresh;
      fresh.Running = true;
      fresh.RootFilter = filter;
      fresh.Message = fmt::format("已加入队列，共 {} 个视频待预生成", queued);
      state_ = fresh;
    }
  }
  if (added) wake();
  if (newRun) {
    log(automatic ? fmt::format("后台自动发现 {} 个新视频，开始预生成字幕", queued)
                  : fmt::format("开始后台批量预生成字幕：共 {} 个视频", queued));
    bool started = tasks_.spawn([this, runStop, gen](std::stop_token closing) {
      // Shutdown is passed on to the run's own stop source, so the loop has a single token to
      // watch.
      std::stop_callback onClose(closing, [runStop] { runStop->request_stop(); });
      runLoop(runStop->get_token(), gen);
    });
    if (!started) {
      // A run without its task would look busy forever and refuse every later start.
      ifCurrent(gen, [&]() REQUIRES(mu_) {
        cancelRun_ = nullptr;
        queue_.clear();
        state_.Running = false;
        state_.Message = kNoTaskText;
      });
      return {snapshotStatus(), Error(kNoTaskText)};
    }
  }
  return {snapshotStatus(), Status::Ok()};
}

// Stops the item but keeps the run: runItem() puts the item back, and checkHolds() then waits for
// as long as the user's pause stands.
SubPregenState PregenScheduler::pause() {
  {
    MutexLock lock(mu_);
    if (cancelRun_) {
      state_.Paused = true;
      state_.PauseReason = "user";
      state_.Message = "已手动暂停（显存已释放）";
      if (cancelItem_) cancelItem_();
    }
  }
  wake();
  return snapshotStatus();
}

// Lifts a pause of whatever reason; if a foreground job or full-screen application is still there,
// checkHolds() sets its pause again.
SubPregenState PregenScheduler::resume() {
  {
    MutexLock lock(mu_);
    if (cancelRun_ && state_.Paused) {
      state_.Paused = false;
      state_.PauseReason.clear();
      state_.Message = "恢复预生成...";
    }
  }
  wake();
  return snapshotStatus();
}

// Does not wait for the task to finish: the raised generation shuts it out of the state, so a new
// run may start at once.
SubPregenState PregenScheduler::cancel() {
  {
    MutexLock lock(mu_);
    if (cancelItem_) cancelItem_();
    cancelItem_ = nullptr;
    if (cancelRun_) cancelRun_();
    cancelRun_ = nullptr;
    ++runGen_;  // the cancelled run's task no longer owns the state
    queue_.clear();
    state_.endRun();
    state_.QueuedCount = 0;
    state_.Message = "已停止预生成";
  }
  wake();
  log("已停止后台预生成字幕队列");
  return snapshotStatus();
}

// Leaves the pause state alone; the interrupted item is queued again, and checkHolds() names the
// reason on the next turn.
void PregenScheduler::preemptForForeground() {
  {
    MutexLock lock(mu_);
    if (cancelRun_ && cancelItem_) cancelItem_();
  }
  wake();
}

// Ends at a wake, a stop or the time limit, which has the holds checked again even when nobody
// calls wake(). False means the run was stopped.
bool PregenScheduler::waitTurn(std::stop_token run) {
  MutexLock lock(wakeMu_);
  lock.waitFor(wakeCv_, run, seams_.timings.turnWait,
               [this]() REQUIRES(wakeMu_) { return wakePending_; });
  wakePending_ = false;
  return !run.stop_requested();
}

// The user's pause comes first, then the foreground job, then full screen. For any of them the
// holder is released before the wait.
PregenScheduler::Turn PregenScheduler::checkHolds(std::stop_token run, uint64_t gen,
                                                  const SubtitleConfig& settings,
                                                  LlamaHolder& holder) {
  bool paused = false;
  if (!ifCurrent(gen, [&]() REQUIRES(mu_) { paused = userPaused(state_); })) return Turn::kEnd;
  const char* reason = nullptr;
  const char* message = nullptr;
  if (!paused && isForegroundJobRunning()) {
    reason = "foreground";
    message = "Quest 端正在优先生成字幕，后台队列已让路";
  } else if (!paused && settings.pauseOnFullscreenEnabled() && fullscreenBusy()) {
    reason = "fullscreen";
    message = "检测到全屏游戏/应用，已自动暂停释放 GPU";
  }
  if (!paused && reason == nullptr) return Turn::kWork;

  releaseHolder(holder);
  // Pauses the run for the reason unless the user paused it meanwhile.
  if (reason != nullptr && !ifCurrent(gen, [&]() REQUIRES(mu_) {
        // The checks above ran without mu_, so pause() may have come in between; overwriting its
        // reason would let takeNext() lift the user's pause.
        if (userPaused(state_)) return;
        state_.Paused = true;
        state_.PauseReason = reason;
        state_.Message = message;
      }))
    return Turn::kEnd;
  return waitTurn(run) ? Turn::kWait : Turn::kEnd;
}

// An empty queue ends the run under the same lock that found it empty, so start() either adds its
// items before that or sees no run and begins a new one.
PregenScheduler::Next PregenScheduler::takeNext(uint64_t gen) {
  Next next;
  bool current = ifCurrent(gen, [&]() REQUIRES(mu_) {
    if (userPaused(state_)) {  // paused meanwhile
      next.what = Next::kPaused;
      return;
    }
    // checkHolds() has just let the run through, so a pause that is not the user's is over.
    if (state_.Paused) {
      state_.Paused = false;
      state_.PauseReason.clear();
    }
    if (queue_.empty()) {
      next.what = Next::kFinished;
      next.done = state_.DoneCount;
      next.failed = state_.FailedCount;
      state_.endRun();
      state_.Message = fmt::format("预生成完成：成功 {}，跳过/失败 {}", next.done, next.failed);
      cancelRun_ = nullptr;
    } else {
      next.what = Next::kItem;
      next.item = std::move(queue_.front());
      queue_.pop_front();
    }
  });
  return current ? next : Next{};
}

// False ends the run's loop; success, failure and an interrupted item put back all return true.
bool PregenScheduler::runItem(std::stop_token run, uint64_t gen, PregenItem item,
                              const SubtitleConfig& settings, LlamaHolder& holder) {
  // The item's context is a child of the run's.
  auto itemStop = std::make_shared<std::stop_source>();
  std::stop_callback linkRun(run, [itemStop] { itemStop->request_stop(); });
  PregenRunner runner;
  if (!ifCurrent(gen, [&]() REQUIRES(mu_) {
        cancelItem_ = cancelFunction(itemStop);
        state_.CurrentFile = item.BaseName;
        state_.CurrentRoot = item.RootID;
        state_.CurrentPct = 2;
        state_.Message = fmt::format("正在预生成：{}", item.BaseName);
        runner = runner_;
      }))
    return false;
  auto itemDone = std::make_shared<std::stop_source>();
  startItemWatchdog(itemStop, itemDone);

  // The name is copied because item may be moved away. A negative percentage or an empty text
  // leaves the earlier value in place.
  GenerateProgressFn progress = [this, gen, name = item.BaseName](int pct, const std::string&,
                                                                  const std::string& text) {
    ifCurrent(gen, [&]() REQUIRES(mu_) {
      if (pct >= 0) state_.CurrentPct = pct;
      if (!text.empty()) state_.Message = name + " · " + text;
    });
  };
  Status result =
      runner ? runner(itemStop->get_token(), item.FullPath, settings, holder, progress)
             : generateItem(itemStop->get_token(), item.FullPath, settings, holder, progress);

  // Must be read before the request_stop() below, after which every failure would look like an
  // interruption.
  bool interrupted = itemStop->stop_requested();
  itemDone->request_stop();
  itemStop->request_stop();
  ifCurrent(gen, [&]() REQUIRES(mu_) { cancelItem_ = nullptr; });
  if (run.stop_requested()) return false;

  // A generation that still succeeded after the interruption counts as done.
  if (!result.ok() && interrupted) {
    // Yielded to a pause, the foreground job or a full-screen application: tried again first.
    releaseHolder(holder);
    return ifCurrent(gen, [&]() REQUIRES(mu_) {
      queue_.push_front(std::move(item));
      state_.CurrentFile.clear();
      state_.CurrentPct = 0;
    });
  }
  if (!ifCurrent(gen, [&]() REQUIRES(mu_) {
        if (result.ok()) {
          ++state_.DoneCount;
        } else {
          ++state_.FailedCount;
          // Makes scanCandidates() pass the file over for kPregenRetryDelay: after a failure at
          // 10:00 a scan at 10:20 skips it, one at 10:31 may offer it again.
          failed_[item.FullPath] = now();
        }
        state_.CurrentFile.clear();
        state_.CurrentPct = result.ok() ? 100 : 0;
      }))
    return false;
  if (!result.ok()) {
    log(fmt::format("预生成字幕跳过 {}：{}", item.BaseName, result.error().message()));
  }
  invalidateStats();
  return true;
}

// One holder serves all items of the run, and the scope guard releases it on every return.
// Settings are read anew each turn, so a change applies from the next item.
void PregenScheduler::runLoop(std::stop_token run, uint64_t gen) {
  LlamaHolder holder;
  ScopeExit releaseAtEnd{[&] { releaseHolder(holder); }};
  for (; !run.stop_requested(); ++turns_) {
    SubtitleConfig settings = this->settings();
    Turn turn = checkHolds(run, gen, settings, holder);
    if (turn == Turn::kEnd) return;
    if (turn == Turn::kWait) continue;

    Next next = takeNext(gen);
    if (next.what == Next::kPaused) continue;
    if (next.what == Next::kGone) return;
    if (next.what == Next::kFinished) {
      releaseHolder(holder);
      invalidateStats();
      log(fmt::format("后台预生成字幕全部完成（成功 {}，失败 {}），显存已释放", next.done,
                      next.failed));
      return;
    }
    // The file may have gained subtitles since the scan; it then counts neither as done nor as
    // failed.
    if (hasCompleteSubtitles(next.item.FullPath, settings)) {
      invalidateStats();
      continue;
    }
    if (!runItem(run, gen, std::move(next.item), settings, holder)) return;
  }
}

Status PregenScheduler::generateItem(std::stop_token stop, const std::string& fullPath,
                                     const SubtitleConfig& settings, LlamaHolder& holder,
                                     const GenerateProgressFn& progress) {
  GenerationTicket ticket;  // the item is registered now: it takes over from earlier generations
  GenerationPlan plan = deps_.engines->generationPlan(fullPath, settings);
  Result<int> r = runGenerateCore(plan, stop, ticket, 0, &holder, progress, nullptr);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

// Looks for a foreground job or a full-screen application while an item is generated, since
// checkHolds() runs only between items. A user's pause needs no watching: pause() cancels the item
// itself.
void PregenScheduler::startItemWatchdog(std::shared_ptr<std::stop_source> item,
                                        std::shared_ptr<std::stop_source> done) {
  tasks_.spawn([this, item, done](std::stop_token closing) {
    // Ends when the item is cancelled, its generation returns or the scheduler shuts down.
    std::stop_source over;
    // The callbacks refer to over, which is declared before them and so outlives them.
    std::stop_callback onItem(item->get_token(), [&] { over.request_stop(); });
    std::stop_callback onDone(done->get_token(), [&] { over.request_stop(); });
    std::stop_callback onClose(closing, [&] { over.request_stop(); });
    while (sleepFor(over.get_token(), seams_.timings.watchdogPeriod)) {
      bool busy =
          isForegroundJobRunning() || (settings().pauseOnFullscreenEnabled() && fullscreenBusy());
      if (busy) {
        item->request_stop();
        return;
      }
    }
  });
}

// After a first delay it refreshes the statistics, then tries an automatic start each period. The
// checks come before start() because that scans the library.
void PregenScheduler::startWatcher() {
  tasks_.spawn([this](std::stop_token closing) {
    if (!sleepFor(closing, seams_.timings.watcherDelay)) return;
    refreshStats(true);
    for (; sleepFor(closing, seams_.timings.watcherPeriod); ++turns_) {
      SubtitleConfig settings = this->settings();
      if (!settings.autoPregenEnabled()) continue;
      if (settings.pauseOnFullscreenEnabled() && fullscreenBusy()) continue;
      if (isForegroundJobRunning()) continue;
      bool paused;
      {
        MutexLock lock(mu_);
        // An automatic start would keep the user's pause but still scan and lengthen the queue, so
        // the period is skipped.
        paused = cancelRun_ && userPaused(state_);
      }
      if (paused) continue;
      (void)start("", true);
    }
  });
}

}  // namespace kelloma
