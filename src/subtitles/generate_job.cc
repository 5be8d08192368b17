#include "subtitles/generate_job.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "library/library_dir.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/llama_server.h"
#include "subtitles/subtitle_manager.h"
#include "subtitles/whisper_cpp.h"
#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// Applies change to the job state only while gen is the registered job, and, when onlyRunning,
// only while it has not been ended (by a cancel) either.
void updateIfCurrent(SubtitleManager& m, uint64_t gen, bool onlyRunning,
                     const std::function<void(SubJobState&)>& change) {
  std::lock_guard lock(m.jobMu);
  if (m.jobGen != gen || (onlyRunning && !m.job.Running)) return;
  change(m.job);
}

// Marks one job task as returned; the last thing such a task does with the job state.
void jobTaskEnded(SubtitleManager& m) {
  std::lock_guard lock(m.jobMu);
  --m.jobTasks;
}

// The refusal of the configured recognizer, or nothing when it is present.
std::optional<std::string> recognizerMissing(const SubtitleManager& m,
                                             const SubtitleConfig& settings) {
  if (settings.ASREngine == "whisper_cpp") {
    if (m.resolveWhisperBin(settings).empty()) {
      return "未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载";
    }
    if (m.resolveModelPath(settings.WhisperModel).empty()) {
      return fmt::format("未下载语音识别模型 ({})，请先在 PC 管理页下载", settings.WhisperModel);
    }
    return whisperLanguageRefusal(settings.SourceLang);
  }
  if (settings.ASRApiURL.empty()) return "未配置云端 ASR 接口地址";
  return std::nullopt;
}

}  // namespace

SubJobState snapshotJob(const SubtitleManager& m) {
  std::lock_guard lock(m.jobMu);
  return m.job;
}

void setJobState(SubtitleManager& m, const std::function<void(SubJobState&)>& change) {
  std::lock_guard lock(m.jobMu);
  change(m.job);
}

Result<SubJobState> startGenerateJob(SubtitleManager& m, const std::string& root,
                                     const std::string& relPath, const std::string& fullPath,
                                     int64_t partIndex, int64_t startAtMs, const std::string& lang,
                                     std::optional<bool> translate) {
  auto info = readFileInfo(fullPath);
  if (!info || info->IsDir) return Error("视频文件不存在");

  SubtitleConfig settings = m.settings();
  if (!lang.empty()) settings.SourceLang = lang;
  if (translate) settings.TranslateEnabled = *translate;

  if (m.ffmpegPath.empty()) return Error("未检测到 ffmpeg，无法提取音频");
  if (auto missing = recognizerMissing(m, settings)) return Error(*missing);

  std::optional<std::stop_source> replaced;
  std::stop_source cancel;
  SubJobState started;
  uint64_t gen = 0;
  std::unique_ptr<GenerationTicket> ticket;
  {
    std::lock_guard lock(m.jobMu);
    if (m.job.Running && m.jobCancel) replaced = std::move(m.jobCancel);
    m.jobCancel = cancel;
    gen = ++m.jobGen;
    // Taken in the same step as the job number, so the cache directory goes to jobs in the
    // order they were registered.
    ticket = std::make_unique<GenerationTicket>();
    m.job = SubJobState{};
    m.job.Running = true;
    m.job.Root = root;
    m.job.Path = relPath;
    m.job.PartIndex = partIndex;
    m.job.PartName = baseName(fullPath);
    m.job.Phase = "preparing";
    m.job.Message = "正在准备音频...";
    m.job.Progress = 2;
    m.job.StartedAt = unixSeconds(std::chrono::system_clock::now());
    started = m.job;
    ++m.jobTasks;
  }
  // Outside the lock: stopping kills the replaced job's programs.
  if (replaced) replaced->request_stop();
  // Background pre-generation gives way at once; the job lock is released by now.
  m.notifyJobObserver(&ForegroundJobObserver::foregroundJobStarted);

  m.log(fmt::format("开始 AI 字幕生成：{} ({})", started.PartName, settings.SourceLang));
  std::shared_ptr<GenerationTicket> held = std::move(ticket);
  bool spawned = m.tasks.spawn([&m, cancel, gen, held, plan = m.generationPlan(fullPath, settings),
                                startAtMs](std::stop_token closing) {
    // The manager going away cancels the job like a request does.
    std::stop_callback onClose(closing, [cancel] { std::stop_source(cancel).request_stop(); });
    runGenerateJob(m, cancel.get_token(), gen, *held, plan, startAtMs);
    jobTaskEnded(m);
  });
  if (!spawned) {
    jobTaskEnded(m);
    updateIfCurrent(m, gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "error";
      job.Message = "生成失败";
      job.Error = kNoTaskText;
    });
  }
  return started;
}

void runGenerateJob(SubtitleManager& m, std::stop_token stop, uint64_t gen,
                    const GenerationTicket& ticket, const GenerationPlan& plan, int64_t startAtMs) {
  std::unique_ptr<ephemeralLlama> llama;  // the job's own local translation server, if started
  auto progress = [&](int percent, const std::string& phase, const std::string& text) {
    updateIfCurrent(m, gen, true, [&](SubJobState& job) {
      if (!phase.empty()) job.Phase = phase;
      if (percent >= 0) job.Progress = percent;
      if (!text.empty()) job.Message = text;
    });
  };
  auto chunks = [&](int done, int total) {
    updateIfCurrent(m, gen, true, [&](SubJobState& job) {
      job.ChunkDone = done;
      job.ChunkTotal = total;
    });
  };

  auto result = runGenerateCore(plan, stop, ticket, startAtMs, &llama, progress, chunks);
  std::string name = baseName(plan.videoPath);
  if (result) {
    int count = *result;
    m.log(fmt::format("AI 字幕生成完成：{}（{} 句）", name, count));
    updateIfCurrent(m, gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "done";
      job.Progress = 100;
      job.Message = fmt::format("完成，共 {} 条字幕", count);
      job.Error.clear();
    });
  } else if (stop.stop_requested()) {
    updateIfCurrent(m, gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "cancelled";
      job.Message = "任务已取消";
    });
  } else {
    std::string text = result.error().message();
    m.log("AI 字幕失败：" + text);
    updateIfCurrent(m, gen, false, [&](SubJobState& job) {
      job.Running = false;
      job.Phase = "error";
      job.Message = "生成失败";
      job.Error = text;
    });
  }
  if (llama) llama->Close();
  // A pre-generation run that yielded to this job continues at once.
  m.notifyJobObserver(&ForegroundJobObserver::foregroundJobEnded);
}

void cancelJob(SubtitleManager& m) {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(m.jobMu);
    cancel = std::move(m.jobCancel);
    m.jobCancel.reset();
    m.job.Running = false;
    m.job.Phase = "cancelled";
    m.job.Message = "已取消";
  }
  // Outside the lock: stopping kills the job's programs.
  if (cancel) cancel->request_stop();
  m.notifyJobObserver(&ForegroundJobObserver::foregroundJobCancelled);
}

}  // namespace kelloma
