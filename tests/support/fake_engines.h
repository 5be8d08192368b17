// Helpers for tests that talk to the stand-in engines of tests/fakes: the folder, environment
// knobs, tone WAV files, and the OpenAI-compatible stand-in server with its request record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_runner.h"
#include "support/temp_dir.h"

namespace kelloma::testing {

// The stand-in program of that name ("whisper-cli", "llama-server", "openai-server").
std::string fakeProgram(const std::string& name);

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a 16 kHz mono 16-bit WAV of durationSec seconds, silent except for a 440 Hz tone in each
// [from, to) second range. Made by ffmpeg.
void makeToneWav(const std::string& path, double durationSec,
                 const std::vector<std::pair<double, double>>& tones);

// True when no process with that pid exists any more.
bool processGone(int pid);
// Waits up to ten seconds for processGone(pid): a killed program is gone only once its parent
// has reaped it, which may come a moment after the state a test watches.
bool waitUntilGone(int pid);
// Pids of live processes whose command line mentions needle (such as a model path a test made).
std::vector<int> processesMentioning(const std::string& needle);
// Waits up to ten seconds until no live process's command line mentions needle; true when none
// does. Unlike waiting for pids to vanish, a pid the system has given to a new process since, or
// a killed grandchild that init has yet to reap (its command line reads empty), does not count.
bool waitUntilNoneMention(const std::string& needle);

// Reads a file of JSON lines (missing file: none).
std::vector<nlohmann::json> readJSONLines(const std::string& path);

// The OpenAI-compatible stand-in, running on a free loopback port until destroyed.
// A stand-in server of tests/fakes started with argv, which must tell it to write its port to
// portFile; returns once the port is there. Throws when it does not start within 10 seconds.
struct StartedStandIn {
  std::unique_ptr<ChildProcess> proc;
  int port = 0;
};
StartedStandIn startStandIn(const std::vector<std::string>& argv, const std::string& portFile);

class FakeOpenAIServer {
 public:
  FakeOpenAIServer();
  ~FakeOpenAIServer();

  int port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:<port>/v1"
  // Replaces the knobs (see tests/fakes/openai-server); takes effect at the next request.
  void setControl(const nlohmann::json& knobs);
  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace kelloma::testing
