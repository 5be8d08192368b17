/*
 * Runs the foreground generation and keeps the state that clients poll. start checks the
 * prerequisites, registers a new number, stop source and state under mu_, then spawns a task; its
 * run drives the generation core and reports back through updateIfCurrent. A replaced job may
 * still be winding down beside its successor, and the number comparison keeps its reports out.
 * Stop requests and observer calls are made only after mu_ is released.
 */
#include "subtitles/foreground_job.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "library/library_dir.h"
#include "subtitles/llama_server.h"
#include "subtitles/whisper_cpp.h"
#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// The refusal of the configured recognizer, or nothing when it is present.
std::optional<std::string> recognizerMissing(const SubtitleEngines& engines,
                                             const SubtitleConfig& settings) {
  if (settings.ASREngine == "whisper_cpp") {
    if (engines.resolveWhisperBin(settings).empty()) {
      return "未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载";
    }
    if (engines.resolveModelPath(settings.WhisperModel).empty()) {
      return fmt::format("未下载语音识别模型 ({})，请先在 PC 管理页下载", settings.WhisperModel);
    }
    // The last check passes its answer straight on: a refusal text, or nothing when the language
    // is accepted.
    return whisperLanguageRefusal(settings.SourceLang);
  }
  if (settings.ASRApiURL.empty()) return "未配置云端 ASR 接口地址";
  return std::nullopt;
}

}  // namespace

ForegroundJob::~ForegroundJob() {
  std::optional<std::stop_source> cancel;
  {
    MutexLock lock(mu_);
    // A copy is enough, because copies of a stop_source share one stop state.
    cancel = cancel_;
  }
  if (cancel) cancel->request_stop();  // outside the lock: it kills the job's programs
  // The task group, destroyed next, waits for the job's task.
}

void ForegroundJob::setObserver(ForegroundJobObserver* observer) {
  MutexLock lock(observerMu_);
  observer_ = observer;
  // Waiting releases the lock, so calls in progress can count themselves out. An observer must not
  // call this from its own callback: it would wait for itself.
  lock.wait(observerIdle_, [this]() REQUIRES(observerMu_) { return observerCalls_ == 0; });
}

void ForegroundJob::notifyObserver(void (ForegroundJobObserver::*fn)()) {
  ForegroundJobObserver* observer;
  {
    MutexLock lock(observerMu_);
    observer = observer_;
    if (observer == nullptr) return;
    // Counted in the same locked step that reads the pointer, so setObserver cannot miss a call
    // about to begin.
    ++observerCalls_;
  }
  (observer->*fn)();  // outside the lock: the observer takes its own
  MutexLock lock(observerMu_);
  if (--observerCalls_ == 0) observerIdle_.notify_all();
}

SubJobState ForegroundJob::snapshot() const {
  MutexLock lock(mu_);
  return state_;
}

void ForegroundJob::updateIfCurrent(uint64_t gen, bool onlyRunning,
                                    const std::function<void(SubJobState&)>& change) {
  MutexLock lock(mu_);
  // With job 4 replaced by job 5, gen_ is 5 and a late report carrying 4 returns here without a
  // change.
  if (gen_ != gen || (onlyRunning && !state_.Running)) return;
  change(state_);
}

Result<SubJobState> ForegroundJob::start(const std::string& root, const std::string& relPath,
                                         const std::string& fullPath, int64_t partIndex,
                                         int64_t startAtMs, const std::string& lang,
                                         std::optional<bool> translate) {
  auto info = readFileInfo(fullPath);
  if (!info || info->IsDir) return Error("视频文件不存在");

  SubtitleConfig settings = engines_.settings();
  if (!lang.empty()) settings.SourceLang = lang;
  // An explicit false turns translation off, while an absent value keeps the configured switch.
  if (translate) settings.TranslateEnabled = *translate;

  if (engines_.ffmpegPath.empty()) return Error("未检测到 ffmpeg，无法提取音频");
  // Checked with the overrides applied, so the language test sees the requested lang.
  if (auto missing = recognizerMissing(engines_, settings)) return Error(*missing);

  std::optional<std::stop_source> replaced;
  std::stop_source cancel;
  SubJobState started;
  uint64_t gen = 0;
  std::unique_ptr<GenerationTicket> ticket;
  {
    MutexLock lock(mu_);
    // A finished job leaves its stop source behind; that one is simply overwritten below, as there
    // is nothing to stop.
    if (state_.Running && cancel_) replaced = std::move(cancel_);
    cancel_ = cancel;
    gen = ++gen_;
    // Taken in the same step as the job number, so the cache directory goes to jobs in the
    // order they were registered.
    ticket = std::make_unique<GenerationTicket>();
    // Starts from a blank state so no error, chunk count or message of the previous job survives.
    state_ = SubJobState{};
    state_.Running = true;
    state_.Root = root;
    state_.Path = relPath;
    state_.PartIndex = partIndex;
    state_.PartName = baseName(fullPath);
    state_.Phase = "preparing";
    state_.Message = "正在准备音频...";
    state_.Progress = 2;
    state_.StartedAt = unixSeconds(std::chrono::system_clock::now());
    // Copied under the lock, so the caller gets this job's first state even if another start
    // follows at once.
    started = state_;
  }
  // Outside the lock: stopping kills the replaced job's programs.
  if (replaced) replaced->request_stop();
  // Background pre-generation gives way at once; the job lock is released by now.
  notifyObserver(&ForegroundJobObserver::foregroundJobStarted);

  engines_.log(fmt::format("开始 AI 字幕生成：{} ({})", started.PartName, settings.SourceLang));
  std::shared_ptr<GenerationTicket> held = std::move(ticket);
  // The plan is built here and captured by value with the ticket and stop source, so the task
  // depends on nothing the request owns.
  bool spawned =
      tasks_.spawn([this, cancel, gen, held, plan = engines_.generationPlan(fullPath, settings),
                    startAtMs](std::stop_token closing) {
        // The job going away cancels it like a request does.
        std::stop_callback onClose(closing, [cancel] { std::stop_source(cancel).request_stop(); });
        run(cancel.get_token(), gen, *held, plan, startAtMs);
      });
  if (!spawned) {
    // run will not execute for this job, so the state is ended here; otherwise polling would keep
    // showing it as running.
    updateIfCurrent(gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "error";
      job.Message = "生成失败";
      job.Error = kNoTaskText;
    });
  }
  return started;
}

void ForegroundJob::run(std::stop_token stop, uint64_t gen, const GenerationTicket& ticket,
                        const GenerationPlan& plan, int64_t startAtMs) {
  std::unique_ptr<EphemeralLlama> llama;  // the job's own local translation server, if started
  // A negative percent or an empty text leaves that field as it was, so the core can report one
  // without the others. Reports after a cancel are dropped because Running is already false.
  auto progress = [&](int percent, const std::string& phase, const std::string& text) {
    updateIfCurrent(gen, true, [&](SubJobState& job) {
      if (!phase.empty()) job.Phase = phase;
      if (percent >= 0) job.Progress = percent;
      if (!text.empty()) job.Message = text;
    });
  };
  auto chunks = [&](int done, int total) {
    updateIfCurrent(gen, true, [&](SubJobState& job) {
      job.ChunkDone = done;
      job.ChunkTotal = total;
    });
  };

  auto result = runGenerateCore(plan, stop, ticket, startAtMs, &llama, progress, chunks);
  std::string name = baseName(plan.videoPath);
  // Success is tested before the stop request, so a generation that completes despite a late
  // cancel is reported as done, replacing the cancelled state.
  if (result) {
    int count = *result;
    engines_.log(fmt::format("AI 字幕生成完成：{}（{} 句）", name, count));
    updateIfCurrent(gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "done";
      job.Progress = 100;
      job.Message = fmt::format("完成，共 {} 条字幕", count);
      job.Error.clear();
    });
  } else if (stop.stop_requested()) {
    // A replaced job also ends here, but its number is stale and the update does nothing.
    updateIfCurrent(gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "cancelled";
      job.Message = "任务已取消";
    });
  } else {
    std::string text = result.error().message();
    engines_.log("AI 字幕失败：" + text);
    updateIfCurrent(gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "error";
      job.Message = "生成失败";
      job.Error = text;
    });
  }
  // Closed after the final state is set, so polling sees the outcome without waiting for it, and
  // before the observer learns that the job ended.
  if (llama) llama->close();
  // A pre-generation run that yielded to this job continues at once.
  notifyObserver(&ForegroundJobObserver::foregroundJobEnded);
}

void ForegroundJob::cancel() {
  std::optional<std::stop_source> cancel;
  {
    MutexLock lock(mu_);
    cancel = std::move(cancel_);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    cancel_.reset();
    // gen_ stays unchanged, which lets the stopped task still write its own final state.
    state_.Running = false;
    state_.Phase = "cancelled";
    state_.Message = "已取消";
  }
  // Outside the lock: stopping kills the job's programs.
  if (cancel) cancel->request_stop();
  notifyObserver(&ForegroundJobObserver::foregroundJobCancelled);
}

}  // namespace kelloma
