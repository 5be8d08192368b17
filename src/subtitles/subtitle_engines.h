// Where subtitle generation finds its tools: the folders it shares (subtitle cache, unpacked
// engines, models), ffmpeg, and the rules that resolve the recognizer, the translator and their
// models from the settings into a generation plan. Thread-safety: everything is fixed at
// construction and only read afterwards, so it has no lock and may be used from any thread; what
// it resolves is looked up on disk at each call, since downloads and settings change under it.
#pragma once

#include <functional>
#include <string>

#include "config/subtitle_config.h"
#include "subtitles/generation_pipeline.h"

namespace kelloma {

// What the engines need from the rest of the process, given once at construction.
struct SubtitleDeps {
  std::string dataDir;     // the private data directory; downloads install below it
  std::string subsDir;     // subtitle cache root
  std::string engDir;      // unpacked engine programs
  std::string modelDir;    // model files
  std::string ffmpegPath;  // empty when ffmpeg was not found
  std::function<SubtitleConfig()> settings;     // the current subtitle settings
  std::function<void(const std::string&)> log;  // a line for the activity log
  VideoDurationFn videoDurationMs;              // see GenerationPlan
};

// The subs, engines and models folders of dataDir filled into deps.
SubtitleDeps withDataFolders(SubtitleDeps deps, const std::string& dataDir);

// Engine program file names on this platform.
std::string whisperProgramName();  // "whisper-cli" (with ".exe" on Windows)
std::string llamaProgramName();    // "llama-server" (with ".exe" on Windows)

class SubtitleEngines {
 public:
  explicit SubtitleEngines(SubtitleDeps deps);
  SubtitleEngines(const SubtitleEngines&) = delete;
  SubtitleEngines& operator=(const SubtitleEngines&) = delete;

  const std::string dataDir;
  const std::string subsDir;
  const std::string engDir;
  const std::string modelDir;
  const std::string ffmpegPath;

  // Creates the subs, engines and models folders (mode 0755 under the usual umask). Failures are
  // ignored: they show up later, when something is written there.
  void makeFolders() const;

  // The current subtitle settings.
  SubtitleConfig settings() const { return deps_.settings(); }
  // Adds line to the activity log (nowhere when no log was given).
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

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

  // The generation of videoPath with settings: every program, model and service located now.
  GenerationPlan generationPlan(const std::string& videoPath, const SubtitleConfig& settings) const;

 private:
  const SubtitleDeps deps_;
};

}  // namespace kelloma
