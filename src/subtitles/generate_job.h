// The foreground subtitle job: one generation at a time, started by the headset for the video it
// plays, running on a task of its own independent of the request, observed by polling its state.
// A new start replaces (cancels) the registered job, whatever video it concerns. The job's task
// belongs to the manager's task group, which cancels and waits for it when the manager goes.
// Thread-safety: every function here may be called from any thread; the job state is read and
// changed only under the manager's jobMu.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "config/subtitle_config.h"
#include "subtitles/cache_dir_claim.h"
#include "subtitles/generation_pipeline.h"
#include "subtitles/sub_job_state.h"
#include "util/result.h"

namespace kelloma {

class SubtitleManager;

// A copy of the job state.
SubJobState snapshotJob(const SubtitleManager& m);

// Runs change on the job state while holding jobMu.
void setJobState(SubtitleManager& m, const std::function<void(SubJobState&)>& change);

// Checks that the job can run and starts it; the first failing check refuses with its text and
// changes nothing: fullPath (the caller's resolution of root and relPath) must name an existing
// file that is not a folder ("视频文件不存在"), ffmpeg must have been found
// ("未检测到 ffmpeg，无法提取音频"), and the configured recognizer must be present
// ("未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载", "未下载语音识别模型 (<model>)，请先在 PC
// 管理页下载", "未配置云端 ASR 接口地址"). A non-empty lang replaces the source language and a
// present translate the translation switch, for this job only. The registered job is cancelled
// and replaced; the new job's state ("preparing", 2 %) is returned.
Result<SubJobState> startGenerateJob(SubtitleManager& m, const std::string& root,
                                     const std::string& relPath, const std::string& fullPath,
                                     int64_t partIndex, int64_t startAtMs, const std::string& lang,
                                     std::optional<bool> translate);

// The body of the job task numbered gen, registered with ticket: runs the generation core on plan
// with the job's own local translation server slot, reports into the job state while gen is still
// the registered job, ends it as done, cancelled or error, then closes the translation server.
void runGenerateJob(SubtitleManager& m, std::stop_token stop, uint64_t gen,
                    const GenerationTicket& ticket, const GenerationPlan& plan, int64_t startAtMs);

// Cancels the registered job, if any, and marks the state cancelled ("已取消") whether or not a
// job was running; the task, once it has stopped, replaces the message with "任务已取消".
void cancelJob(SubtitleManager& m);

}  // namespace kelloma
