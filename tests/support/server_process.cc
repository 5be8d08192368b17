#include "support/server_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/process_watch.h"

namespace kelloma::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server binary with args.
std::vector<std::string> serverArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KELLOMA_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

ServerProcess::ServerProcess(Options opts) {
  home_ = opts.home.empty() ? tmp_.mkdir("home") : opts.home;
  // The server's home: HOME on POSIX systems, the user profile on Windows.
  std::map<std::string, std::string> env{{"HOME", home_}, {"USERPROFILE", home_}};
  for (const auto& [k, v] : opts.env) env[k] = v;
  // A free port may be taken by another test's server before this one claims it; then the
  // server ends at once saying so, and starts again on another port.
  for (int attempt = 1;; ++attempt) {
    port_ = freePort();
    std::vector<std::string> args;
    if (opts.headless) args.push_back("--no-tray");
    args.push_back("--addr=127.0.0.1:" + std::to_string(port_));
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    proc_ = std::make_unique<SpawnedProgram>(serverArgv(args), env, tmp_.sub("stderr.txt"));
    if (!opts.waitReady) return;
    // Ready once this very process holds the port and answers on it: any reply alone could come
    // from another test's server on the same port.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && running()) {
      if (listensOn(pid(), port_) && httpGet(port_, "/api/__ready").status != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string err = stderrText();
    if (running()) {
      kill();
      wait();
      throw std::runtime_error("server did not start: " + err);
    }
    if (attempt < 5 && err.find("already in use") != std::string::npos) continue;
    throw std::runtime_error("server ended at start: " + err);
  }
}

ServerProcess::~ServerProcess() = default;

std::string ServerProcess::stderrText() const { return slurp(tmp_.sub("stderr.txt")); }

int runServerToEnd(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, std::string& err) {
  TempDir tmp;
  int status = SpawnedProgram(serverArgv(args), env, tmp.sub("stderr.txt")).wait();
  err = slurp(tmp.sub("stderr.txt"));
  return status;
}

}  // namespace kelloma::testing
