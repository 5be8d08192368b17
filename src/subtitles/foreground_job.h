// The foreground subtitle job: one generation at a time, started by the headset for the video it
// plays, running on a task of its own independent of the request, observed by polling its state.
// A new start replaces (cancels) the registered job, whatever video it concerns. Thread-safety:
// every public function may be called from any thread. mu_ guards the job's state, its number
// and its cancellation, held only to copy or change them, never while a program runs or the
// observer is called; the observer has a lock of its own, never held together with mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "subtitles/cache_dir_claim.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/sub_job_state.h"
#include "subtitles/subtitle_engines.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelloma {

// What the foreground job tells the one who must make way for it (background pre-generation).
// Each call returns soon and never calls back into the job.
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

class ForegroundJob {
 public:
  // engines outlives the job.
  explicit ForegroundJob(const SubtitleEngines& engines) : engines_(engines) {}
  ForegroundJob(const ForegroundJob&) = delete;
  ForegroundJob& operator=(const ForegroundJob&) = delete;
  // Cancels the registered job and waits until its task has returned.
  ~ForegroundJob();

  // Checks that the job can run and starts it; the first failing check refuses with its text
  // and changes nothing: fullPath (the caller's resolution of root and relPath) must name an
  // existing file that is not a folder ("视频文件不存在"), ffmpeg must have been found
  // ("未检测到 ffmpeg，无法提取音频"), and the configured recognizer must be present
  // ("未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载", "未下载语音识别模型 (<model>)，请先在
  // PC 管理页下载", "未配置云端 ASR 接口地址"). A non-empty lang replaces the source language and
  // a present translate the translation switch, for this job only. The registered job is
  // cancelled and replaced; the new job's state ("preparing", 2 %) is returned.
  Result<SubJobState> start(const std::string& root, const std::string& relPath,
                            const std::string& fullPath, int64_t partIndex, int64_t startAtMs,
                            const std::string& lang, std::optional<bool> translate) EXCLUDES(mu_);

  // Cancels the registered job, if any, and marks the state cancelled ("已取消") whether or not a
  // job was running; the task, once it has stopped, replaces the message with "任务已取消".
  void cancel() EXCLUDES(mu_);

  // A copy of the job state.
  SubJobState snapshot() const EXCLUDES(mu_);

  // Sets (or, with nullptr, removes) the observer. Removing waits until a call to the old
  // observer in progress has returned, so that one may then be destroyed.
  void setObserver(ForegroundJobObserver* observer) EXCLUDES(observerMu_);

 private:
  // The body of the job task numbered gen, registered with ticket: runs the generation core on
  // plan with the job's own local translation server slot, reports into the state while gen is
  // still the registered job, ends it as done, cancelled or error, then closes the translation
  // server.
  void run(std::stop_token stop, uint64_t gen, const GenerationTicket& ticket,
           const GenerationPlan& plan, int64_t startAtMs) EXCLUDES(mu_);
  // Applies change to the state only while gen is the registered job, and, when onlyRunning,
  // only while it has not been ended (by a cancel) either.
  void updateIfCurrent(uint64_t gen, bool onlyRunning,
                       const std::function<void(SubJobState&)>& change) EXCLUDES(mu_);
  // Tells the observer, if any, through fn.
  void notifyObserver(void (ForegroundJobObserver::*fn)()) EXCLUDES(observerMu_);

  const SubtitleEngines& engines_;

  mutable Mutex mu_;
  SubJobState state_ GUARDED_BY(mu_);
  std::optional<std::stop_source> cancel_ GUARDED_BY(mu_);  // cancels the registered job's task
  // Number of the registered job. A job task's updates apply only while its number is current,
  // so a replaced job's late reports never touch the job that replaced it.
  uint64_t gen_ GUARDED_BY(mu_) = 0;

  // The observer and the calls to it in progress; the calls themselves run without the lock.
  Mutex observerMu_;
  std::condition_variable_any observerIdle_;
  ForegroundJobObserver* observer_ GUARDED_BY(observerMu_) = nullptr;
  int observerCalls_ GUARDED_BY(observerMu_) = 0;

  // Last member: destroyed first, it stops and joins the job's task while the fields above
  // still exist.
  TaskGroup tasks_;
};

}  // namespace kelloma
