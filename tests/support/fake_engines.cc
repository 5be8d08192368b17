#include "support/fake_engines.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "support/media_fixtures.h"
#include "support/stand_in_program.h"
#include "util/paths.h"

namespace kelloma::testing {

std::string fakeProgram(const std::string& name) {
  return standInProgram(name, std::string(KELLOMA_FAKES_DIR) + "/" + name);
}

void makeToneWav(const std::string& path, double durationSec,
                 const std::vector<std::pair<double, double>>& tones) {
  std::string cond = "0";
  // ffmpeg's between() includes both ends, so a little is taken off to keep the sample at to
  // silent: 1 to 2 becomes 1 to 1.9999. The terms are added to "0", which leaves a valid, silent
  // expression when there are no tones.
  for (const auto& [from, to] : tones) cond += fmt::format("+between(t,{},{})", from, to - 0.0001);
  std::string expr =
      fmt::format("aevalsrc='if({},0.5*sin(2*PI*440*t),0)':s=16000:d={}", cond, durationSec);
  makeMedia(path, {"-f", "lavfi", "-i", expr, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
}

std::vector<nlohmann::json> readJSONLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON makes parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

StartedStandIn startStandIn(const std::vector<std::string>& argv, const std::string& portFile) {
  ProcessSpec spec;
  spec.argv = argv;
  auto child = ChildProcess::start(spec);
  if (!child) throw std::runtime_error(child.error().message());
  StartedStandIn started{std::make_unique<ChildProcess>(std::move(*child))};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(portFile);
    // A missing or still empty file leaves port at 0, so the loop opens it afresh on the next
    // round.
    if (in >> started.port && started.port > 0) return started;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(baseName(argv.front()) + " stand-in did not start");
}

FakeOpenAIServer::FakeOpenAIServer() {
  std::string portFile = dir_.sub("port");
  auto started = startStandIn({fakeProgram("openai-server"), "--port-file", portFile, "--control",
                               dir_.sub("control.json"), "--record", dir_.sub("requests.jsonl")},
                              portFile);
  proc_ = std::move(started.proc);
  port_ = started.port;
}

// The kill runs before the members are destroyed, and dir_, declared first, goes last, after the
// process object.
FakeOpenAIServer::~FakeOpenAIServer() { proc_->kill(); }

std::string FakeOpenAIServer::baseURL() const {
  return fmt::format("http://127.0.0.1:{}/v1", port_);
}

void FakeOpenAIServer::setControl(const nlohmann::json& knobs) {
  // Written under another name and renamed over the old file, so a reader does not meet
  // half-written JSON.
  dir_.write("control.json.tmp", knobs.dump());
  std::filesystem::rename(fsPath(dir_.sub("control.json.tmp")), fsPath(dir_.sub("control.json")));
}

std::vector<nlohmann::json> FakeOpenAIServer::requests() const {
  return readJSONLines(dir_.sub("requests.jsonl"));
}

}  // namespace kelloma::testing
