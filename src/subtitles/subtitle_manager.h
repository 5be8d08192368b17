// The one subtitle manager of the process: the folders that subtitle generation shares, and where
// the engine programs and model files are found on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "config/subtitle_config.h"
#include "subtitles/sub_job_state.h"

namespace kelloma {

struct Server;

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
};

// Makes the manager of srv with the "subs", "engines" and "models" folders of the data directory,
// creating them (mode 0755, failures ignored).
std::unique_ptr<SubtitleManager> newSubtitleManager(Server& srv);

}  // namespace kelloma
