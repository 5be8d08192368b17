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
#include "support/process_watch.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelloma::testing {

// The stand-in program of that name ("whisper-cli", "llama-server", "openai-server"), as this
// system runs it (on Windows a launcher that reaches the script through the test relay).
std::string fakeProgram(const std::string& name);

// Writes a 16 kHz mono 16-bit WAV of durationSec seconds, silent except for a 440 Hz tone in each
// [from, to) second range. Made by ffmpeg.
void makeToneWav(const std::string& path, double durationSec,
                 const std::vector<std::pair<double, double>>& tones);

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
