#include "pregen/pregen_scheduler.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "app/server.h"
#include "config/config_store.h"
#include "platform/desktop.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/llama_server.h"
#include "util/activity_log.h"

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

// Sleeps for d unless stop fires first; false when it fired.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Runs fn when the scope ends.
template <typename F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

bool SubtitleManager::isForegroundJobRunning() {
  if (foregroundJobTest) return foregroundJobTest();
  std::lock_guard lock(jobMu);
  return job.Running;
}

void SubtitleManager::wakePregen() {
  {
    std::lock_guard lock(pregenWakeMu);
    pregenWakePending = true;
  }
  pregenWakeCv.notify_all();
}

std::pair<SubPregenState, Status> SubtitleManager::startPregen(const std::string& filter,
                                                               bool automatic) {
  SubtitleConfig settings = srv.config.subtitleConfig();
  if (Status ready = checkPregenEngineReady(settings); !ready.ok())
    return {snapshotPregenStatus(), ready};

  PregenScan scan = scanPregenCandidates(filter, automatic);
  bool added = false;
  bool newRun = false;
  size_t queued = 0;
  uint64_t gen = 0;
  auto runStop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(pregenMu);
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
      if (!automatic && pregen.Paused && pregen.PauseReason == "user") {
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
    srv.log.add(automatic ? fmt::format("后台自动发现 {} 个新视频，开始预生成字幕", queued)
                          : fmt::format("开始后台批量预生成字幕：共 {} 个视频", queued));
    bool started = tasks.spawn([this, runStop, gen](std::stop_token closing) {
      std::stop_callback onClose(closing, [runStop] { runStop->request_stop(); });
      runPregenLoop(runStop->get_token(), gen);
    });
    if (!started) {
      // A run without its task would look busy forever and refuse every later start.
      std::lock_guard lock(pregenMu);
      if (gen == pregenRunGen) {
        pregenCancel = nullptr;
        pregenQueue.clear();
        pregen.Running = false;
        pregen.Message = kNoTaskText;
      }
      return {snapshotPregenStatus(), Error(kNoTaskText)};
    }
  }
  return {snapshotPregenStatus(), Status::Ok()};
}

SubPregenState SubtitleManager::pausePregen() {
  {
    std::lock_guard lock(pregenMu);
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

SubPregenState SubtitleManager::resumePregen() {
  {
    std::lock_guard lock(pregenMu);
    if (pregenCancel && pregen.Paused) {
      pregen.Paused = false;
      pregen.PauseReason.clear();
      pregen.Message = "恢复预生成...";
    }
  }
  wakePregen();
  return snapshotPregenStatus();
}

SubPregenState SubtitleManager::cancelPregen() {
  {
    std::lock_guard lock(pregenMu);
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
  srv.log.add("已停止后台预生成字幕队列");
  return snapshotPregenStatus();
}

void SubtitleManager::preemptPregenForForeground() {
  {
    std::lock_guard lock(pregenMu);
    if (pregenCancel && pregenItemCancel) pregenItemCancel();
  }
  wakePregen();
}

void SubtitleManager::runPregenLoop(std::stop_token run, uint64_t gen) {
  LlamaHolder holder;
  ScopeExit releaseAtEnd{[&] { releaseHolder(holder); }};

  // Waits for the turn's end: the period, a wake signal or the run's end. False: the run ended.
  auto waitTurn = [&]() -> bool {
    std::unique_lock lock(pregenWakeMu);
    pregenWakeCv.wait_for(lock, run, pregenTimings.turnWait, [&] { return pregenWakePending; });
    pregenWakePending = false;
    return !run.stop_requested();
  };
  // Pauses the run for reason unless the user paused it meanwhile; false when the run is gone.
  auto autoPause = [&](const char* reason, const char* message) -> bool {
    std::lock_guard lock(pregenMu);
    if (gen != pregenRunGen) return false;
    if (pregen.Paused && pregen.PauseReason == "user") return true;
    pregen.Paused = true;
    pregen.PauseReason = reason;
    pregen.Message = message;
    return true;
  };

  while (!run.stop_requested()) {
    SubtitleConfig settings = srv.config.subtitleConfig();
    bool userPaused;
    {
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      userPaused = pregen.Paused && pregen.PauseReason == "user";
    }
    if (userPaused) {
      releaseHolder(holder);
      if (!waitTurn()) return;
      continue;
    }
    if (isForegroundJobRunning()) {
      releaseHolder(holder);
      if (!autoPause("foreground", "Quest 端正在优先生成字幕，后台队列已让路")) return;
      if (!waitTurn()) return;
      continue;
    }
    if (settings.pauseOnFullscreenEnabled() && fullscreenBusy()) {
      releaseHolder(holder);
      if (!autoPause("fullscreen", "检测到全屏游戏/应用，已自动暂停释放 GPU")) return;
      if (!waitTurn()) return;
      continue;
    }

    pregenItem item;
    auto itemStop = std::make_shared<std::stop_source>();
    bool finished = false;
    int64_t done = 0, failed = 0;
    {
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      if (pregen.Paused && pregen.PauseReason == "user") continue;  // paused meanwhile
      if (pregen.Paused) {
        pregen.Paused = false;
        pregen.PauseReason.clear();
      }
      if (pregenQueue.empty()) {
        finished = true;
        done = pregen.DoneCount;
        failed = pregen.FailedCount;
        pregen.endRun();
        pregen.Message = fmt::format("预生成完成：成功 {}，跳过/失败 {}", done, failed);
        pregenCancel = nullptr;
      } else {
        item = std::move(pregenQueue.front());
        pregenQueue.pop_front();
      }
    }
    if (finished) {
      releaseHolder(holder);
      invalidatePregenStats();
      srv.log.add(
          fmt::format("后台预生成字幕全部完成（成功 {}，失败 {}），显存已释放", done, failed));
      return;
    }
    if (hasCompleteSubtitles(item.FullPath, settings)) {
      invalidatePregenStats();
      continue;
    }

    // The item's context is a child of the run's.
    std::stop_callback linkRun(run, [itemStop] { itemStop->request_stop(); });
    {
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      pregenItemCancel = cancelFunction(itemStop);
      pregen.CurrentFile = item.BaseName;
      pregen.CurrentRoot = item.RootID;
      pregen.CurrentPct = 2;
      pregen.Message = fmt::format("正在预生成：{}", item.BaseName);
    }
    auto itemDone = std::make_shared<std::stop_source>();
    startItemWatchdog(itemStop, itemDone);

    GenerateProgressFn progress = [this, gen, name = item.BaseName](int pct, const std::string&,
                                                                    const std::string& text) {
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      if (pct >= 0) pregen.CurrentPct = pct;
      if (!text.empty()) pregen.Message = name + " · " + text;
    };
    PregenRunner runner;
    {
      std::lock_guard lock(pregenMu);
      runner = pregenRunner;
    }
    Status result =
        runner
            ? runner(itemStop->get_token(), item.FullPath, settings, holder, progress)
            : generateForPregen(itemStop->get_token(), item.FullPath, settings, holder, progress);

    bool interrupted = itemStop->stop_requested();
    itemDone->request_stop();
    itemStop->request_stop();
    {
      std::lock_guard lock(pregenMu);
      if (gen == pregenRunGen) pregenItemCancel = nullptr;
    }
    if (run.stop_requested()) return;

    if (!result.ok() && interrupted) {
      releaseHolder(holder);
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      pregenQueue.push_front(std::move(item));
      pregen.CurrentFile.clear();
      pregen.CurrentPct = 0;
      continue;
    }
    if (!result.ok()) {
      {
        std::lock_guard lock(pregenMu);
        if (gen != pregenRunGen) return;
        ++pregen.FailedCount;
        pregenFailed[item.FullPath] = pregenNow();
        pregen.CurrentFile.clear();
        pregen.CurrentPct = 0;
      }
      srv.log.add(fmt::format("预生成字幕跳过 {}：{}", item.BaseName, result.error().message()));
    } else {
      std::lock_guard lock(pregenMu);
      if (gen != pregenRunGen) return;
      ++pregen.DoneCount;
      pregen.CurrentFile.clear();
      pregen.CurrentPct = 100;
    }
    invalidatePregenStats();
  }
}

Status SubtitleManager::generateForPregen(std::stop_token stop, const std::string& fullPath,
                                          const SubtitleConfig& settings, LlamaHolder& holder,
                                          const GenerateProgressFn& progress) {
  GenerationTicket ticket;  // the item is registered now: it takes over from earlier generations
  Result<int> r =
      runGenerateCore(*this, stop, ticket, fullPath, 0, &holder, progress, nullptr, settings);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

bool SubtitleManager::fullscreenBusy() {
  return fullscreenTest ? fullscreenTest() : isUserBusyFullscreen();
}

void SubtitleManager::startItemWatchdog(std::shared_ptr<std::stop_source> item,
                                        std::shared_ptr<std::stop_source> done) {
  tasks.spawn([this, item, done](std::stop_token closing) {
    // Ends when the item is cancelled, its generation returns or the manager shuts down.
    std::stop_source over;
    std::stop_callback onItem(item->get_token(), [&] { over.request_stop(); });
    std::stop_callback onDone(done->get_token(), [&] { over.request_stop(); });
    std::stop_callback onClose(closing, [&] { over.request_stop(); });
    while (sleepFor(over.get_token(), pregenTimings.watchdogPeriod)) {
      bool busy = isForegroundJobRunning() ||
                  (srv.config.subtitleConfig().pauseOnFullscreenEnabled() && fullscreenBusy());
      if (busy) {
        item->request_stop();
        return;
      }
    }
  });
}

void SubtitleManager::startPregenWatcher() {
  tasks.spawn([this](std::stop_token closing) {
    if (!sleepFor(closing, pregenTimings.watcherDelay)) return;
    {
      std::lock_guard stats(pregenMu);
      refreshPregenStatsLocked(true);
    }
    while (sleepFor(closing, pregenTimings.watcherPeriod)) {
      SubtitleConfig settings = srv.config.subtitleConfig();
      if (!settings.autoPregenEnabled()) continue;
      if (settings.pauseOnFullscreenEnabled() && fullscreenBusy()) continue;
      if (isForegroundJobRunning()) continue;
      bool userPaused;
      {
        std::lock_guard state(pregenMu);
        userPaused = pregenCancel && pregen.Paused && pregen.PauseReason == "user";
      }
      if (userPaused) continue;
      (void)startPregen("", true);
    }
  });
}

}  // namespace kelloma
