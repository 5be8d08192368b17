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

void releaseHolder(LlamaHolder& holder) {
  if (holder) {
    holder->Close();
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

bool userPaused(const SubPregenState& s) { return s.Paused && s.PauseReason == "user"; }

}  // namespace

PregenScheduler::PregenScheduler(PregenDeps deps, PregenSeams seams)
    : deps_(std::move(deps)), seams_(std::move(seams)) {}

PregenScheduler::SysClock::time_point PregenScheduler::pregenNow() const {
  return seams_.clock ? seams_.clock() : SysClock::now();
}

bool PregenScheduler::isForegroundJobRunning() {
  return deps_.foregroundJobRunning && deps_.foregroundJobRunning();
}

bool PregenScheduler::fullscreenBusy() {
  return seams_.fullscreen ? seams_.fullscreen() : isUserBusyFullscreen();
}

void PregenScheduler::setRunnerForTesting(PregenRunner runner) {
  MutexLock lock(pregenMu);
  pregenRunner = std::move(runner);
}

void PregenScheduler::wakePregen() {
  {
    MutexLock lock(pregenWakeMu);
    pregenWakePending = true;
  }
  pregenWakeCv.notify_all();
}

void PregenScheduler::foregroundJobEnded() {
  invalidatePregenStats();
  wakePregen();
}

std::pair<SubPregenState, Status> PregenScheduler::startPregen(const std::string& filter,
                                                               bool automatic) {
  SubtitleConfig settings = this->settings();
  if (Status ready = checkPregenEngineReady(settings); !ready.ok())
    return {snapshotPregenStatus(), ready};

  PregenScan scan = scanPregenCandidates(filter, automatic);
  bool added = false;
  bool newRun = false;
  size_t queued = 0;
  uint64_t gen = 0;
  auto runStop = std::make_shared<std::stop_source>();
  {
    MutexLock lock(pregenMu);
    pregenTotalParts = scan.Total;
    pregenCachedParts = scan.Cached;
    pregenStatsAt = pregenNow();
    bool runExists = static_cast<bool>(pregenCancel);
    if (scan.Candidates.empty()) {
      if (!runExists) {
        pregen.Message = "全部视频已有字幕";
        pregen.Paused = false;
        pregen.PauseReason.clear();
      }
    } else if (runExists) {
      for (pregenItem& c : scan.Candidates) {
        bool waiting = std::any_of(pregenQueue.begin(), pregenQueue.end(),
                                   [&](const pregenItem& q) { return q.FullPath == c.FullPath; });
        if (!waiting) {
          pregenQueue.push_back(std::move(c));
          added = true;
        }
      }
      if (!automatic && userPaused(pregen)) {
        pregen.Paused = false;
        pregen.PauseReason.clear();
      }
    } else {
      newRun = true;
      gen = ++pregenRunGen;
      pregenCancel = cancelFunction(runStop);
      pregenItemCancel = nullptr;
      pregenQueue.assign(std::make_move_iterator(scan.Candidates.begin()),
                         std::make_move_iterator(scan.Candidates.end()));
      queued = pregenQueue.size();
      SubPregenState fresh;
      fresh.Running = true;
      fresh.RootFilter = filter;
      fresh.Message = fmt::format("已加入队列，共 {} 个视频待预生成", queued);
      pregen = fresh;
    }
  }
  if (added) wakePregen();
  if (newRun) {
    log(automatic ? fmt::format("后台自动发现 {} 个新视频，开始预生成字幕", queued)
                  : fmt::format("开始后台批量预生成字幕：共 {} 个视频", queued));
    bool started = tasks.spawn([this, runStop, gen](std::stop_token closing) {
      std::stop_callback onClose(closing, [runStop] { runStop->request_stop(); });
      runPregenLoop(runStop->get_token(), gen);
    });
    if (!started) {
      // A run without its task would look busy forever and refuse every later start.
      ifCurrent(gen, [&]() REQUIRES(pregenMu) {
        pregenCancel = nullptr;
        pregenQueue.clear();
        pregen.Running = false;
        pregen.Message = kNoTaskText;
      });
      return {snapshotPregenStatus(), Error(kNoTaskText)};
    }
  }
  return {snapshotPregenStatus(), Status::Ok()};
}

SubPregenState PregenScheduler::pausePregen() {
  {
    MutexLock lock(pregenMu);
    if (pregenCancel) {
      pregen.Paused = true;
      pregen.PauseReason = "user";
      pregen.Message = "已手动暂停（显存已释放）";
      if (pregenItemCancel) pregenItemCancel();
    }
  }
  wakePregen();
  return snapshotPregenStatus();
}

SubPregenState PregenScheduler::resumePregen() {
  {
    MutexLock lock(pregenMu);
    if (pregenCancel && pregen.Paused) {
      pregen.Paused = false;
      pregen.PauseReason.clear();
      pregen.Message = "恢复预生成...";
    }
  }
  wakePregen();
  return snapshotPregenStatus();
}

SubPregenState PregenScheduler::cancelPregen() {
  {
    MutexLock lock(pregenMu);
    if (pregenItemCancel) pregenItemCancel();
    pregenItemCancel = nullptr;
    if (pregenCancel) pregenCancel();
    pregenCancel = nullptr;
    ++pregenRunGen;  // the cancelled run's task no longer owns the state
    pregenQueue.clear();
    pregen.endRun();
    pregen.QueuedCount = 0;
    pregen.Message = "已停止预生成";
  }
  wakePregen();
  log("已停止后台预生成字幕队列");
  return snapshotPregenStatus();
}

void PregenScheduler::preemptPregenForForeground() {
  {
    MutexLock lock(pregenMu);
    if (pregenCancel && pregenItemCancel) pregenItemCancel();
  }
  wakePregen();
}

bool PregenScheduler::waitTurn(std::stop_token run) {
  MutexLock lock(pregenWakeMu);
  lock.waitFor(pregenWakeCv, run, seams_.timings.turnWait,
               [this]() REQUIRES(pregenWakeMu) { return pregenWakePending; });
  pregenWakePending = false;
  return !run.stop_requested();
}

PregenScheduler::Turn PregenScheduler::checkHolds(std::stop_token run, uint64_t gen,
                                                  const SubtitleConfig& settings,
                                                  LlamaHolder& holder) {
  bool paused = false;
  if (!ifCurrent(gen, [&]() REQUIRES(pregenMu) { paused = userPaused(pregen); })) return Turn::kEnd;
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
  if (reason != nullptr && !ifCurrent(gen, [&]() REQUIRES(pregenMu) {
        if (userPaused(pregen)) return;
        pregen.Paused = true;
        pregen.PauseReason = reason;
        pregen.Message = message;
      }))
    return Turn::kEnd;
  return waitTurn(run) ? Turn::kWait : Turn::kEnd;
}

PregenScheduler::Next PregenScheduler::takeNext(uint64_t gen) {
  Next next;
  bool current = ifCurrent(gen, [&]() REQUIRES(pregenMu) {
    if (userPaused(pregen)) {  // paused meanwhile
      next.what = Next::kPaused;
      return;
    }
    if (pregen.Paused) {
      pregen.Paused = false;
      pregen.PauseReason.clear();
    }
    if (pregenQueue.empty()) {
      next.what = Next::kFinished;
      next.done = pregen.DoneCount;
      next.failed = pregen.FailedCount;
      pregen.endRun();
      pregen.Message = fmt::format("预生成完成：成功 {}，跳过/失败 {}", next.done, next.failed);
      pregenCancel = nullptr;
    } else {
      next.what = Next::kItem;
      next.item = std::move(pregenQueue.front());
      pregenQueue.pop_front();
    }
  });
  return current ? next : Next{};
}

bool PregenScheduler::runItem(std::stop_token run, uint64_t gen, pregenItem item,
                              const SubtitleConfig& settings, LlamaHolder& holder) {
  // The item's context is a child of the run's.
  auto itemStop = std::make_shared<std::stop_source>();
  std::stop_callback linkRun(run, [itemStop] { itemStop->request_stop(); });
  PregenRunner runner;
  if (!ifCurrent(gen, [&]() REQUIRES(pregenMu) {
        pregenItemCancel = cancelFunction(itemStop);
        pregen.CurrentFile = item.BaseName;
        pregen.CurrentRoot = item.RootID;
        pregen.CurrentPct = 2;
        pregen.Message = fmt::format("正在预生成：{}", item.BaseName);
        runner = pregenRunner;
      }))
    return false;
  auto itemDone = std::make_shared<std::stop_source>();
  startItemWatchdog(itemStop, itemDone);

  GenerateProgressFn progress = [this, gen, name = item.BaseName](int pct, const std::string&,
                                                                  const std::string& text) {
    ifCurrent(gen, [&]() REQUIRES(pregenMu) {
      if (pct >= 0) pregen.CurrentPct = pct;
      if (!text.empty()) pregen.Message = name + " · " + text;
    });
  };
  Status result =
      runner ? runner(itemStop->get_token(), item.FullPath, settings, holder, progress)
             : generateForPregen(itemStop->get_token(), item.FullPath, settings, holder, progress);

  bool interrupted = itemStop->stop_requested();
  itemDone->request_stop();
  itemStop->request_stop();
  ifCurrent(gen, [&]() REQUIRES(pregenMu) { pregenItemCancel = nullptr; });
  if (run.stop_requested()) return false;

  if (!result.ok() && interrupted) {
    // Yielded to a pause, the foreground job or a full-screen application: tried again first.
    releaseHolder(holder);
    return ifCurrent(gen, [&]() REQUIRES(pregenMu) {
      pregenQueue.push_front(std::move(item));
      pregen.CurrentFile.clear();
      pregen.CurrentPct = 0;
    });
  }
  if (!ifCurrent(gen, [&]() REQUIRES(pregenMu) {
        if (result.ok()) {
          ++pregen.DoneCount;
        } else {
          ++pregen.FailedCount;
          pregenFailed[item.FullPath] = pregenNow();
        }
        pregen.CurrentFile.clear();
        pregen.CurrentPct = result.ok() ? 100 : 0;
      }))
    return false;
  if (!result.ok()) {
    log(fmt::format("预生成字幕跳过 {}：{}", item.BaseName, result.error().message()));
  }
  invalidatePregenStats();
  return true;
}

void PregenScheduler::runPregenLoop(std::stop_token run, uint64_t gen) {
  LlamaHolder holder;
  ScopeExit releaseAtEnd{[&] { releaseHolder(holder); }};
  for (; !run.stop_requested(); ++turns) {
    SubtitleConfig settings = this->settings();
    Turn turn = checkHolds(run, gen, settings, holder);
    if (turn == Turn::kEnd) return;
    if (turn == Turn::kWait) continue;

    Next next = takeNext(gen);
    if (next.what == Next::kPaused) continue;
    if (next.what == Next::kGone) return;
    if (next.what == Next::kFinished) {
      releaseHolder(holder);
      invalidatePregenStats();
      log(fmt::format("后台预生成字幕全部完成（成功 {}，失败 {}），显存已释放", next.done,
                      next.failed));
      return;
    }
    if (hasCompleteSubtitles(next.item.FullPath, settings)) {
      invalidatePregenStats();
      continue;
    }
    if (!runItem(run, gen, std::move(next.item), settings, holder)) return;
  }
}

Status PregenScheduler::generateForPregen(std::stop_token stop, const std::string& fullPath,
                                          const SubtitleConfig& settings, LlamaHolder& holder,
                                          const GenerateProgressFn& progress) {
  GenerationTicket ticket;  // the item is registered now: it takes over from earlier generations
  GenerationPlan plan = deps_.engines->generationPlan(fullPath, settings);
  Result<int> r = runGenerateCore(plan, stop, ticket, 0, &holder, progress, nullptr);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

void PregenScheduler::startItemWatchdog(std::shared_ptr<std::stop_source> item,
                                        std::shared_ptr<std::stop_source> done) {
  tasks.spawn([this, item, done](std::stop_token closing) {
    // Ends when the item is cancelled, its generation returns or the scheduler shuts down.
    std::stop_source over;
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

void PregenScheduler::startPregenWatcher() {
  tasks.spawn([this](std::stop_token closing) {
    if (!sleepFor(closing, seams_.timings.watcherDelay)) return;
    refreshPregenStats(true);
    for (; sleepFor(closing, seams_.timings.watcherPeriod); ++turns) {
      SubtitleConfig settings = this->settings();
      if (!settings.autoPregenEnabled()) continue;
      if (settings.pauseOnFullscreenEnabled() && fullscreenBusy()) continue;
      if (isForegroundJobRunning()) continue;
      bool paused;
      {
        MutexLock lock(pregenMu);
        paused = pregenCancel && userPaused(pregen);
      }
      if (paused) continue;
      (void)startPregen("", true);
    }
  });
}

}  // namespace kelloma
