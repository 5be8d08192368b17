// The real kelloma-server, started headless on a free loopback port with a temporary home
// directory, and stopped when the object goes away.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace kelloma::testing {

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // extra flags
    std::map<std::string, std::string> env;  // extra or replaced environment variables
    bool headless = true;                    // adds --no-tray
    bool waitReady = true;                   // waits until the port answers
    std::string home;                        // empty: a fresh temporary folder
  };

  explicit ServerProcess(Options opts);
  ServerProcess() : ServerProcess(Options{}) {}
  ~ServerProcess();

  int port() const { return port_; }
  const std::string& home() const { return home_; }
  int pid() const { return proc_->pid(); }
  // Whether the process has not ended yet (reaps it when it has).
  bool running() { return proc_->running(); }
  std::string dataDir() const { return home_ + "/.local/share/kelloma"; }
  // Waits for the process to end and returns its exit status (-1 when killed).
  int wait() { return proc_->wait(); }
  // Ends the process at once, as a crash or a power cut would.
  void kill() { proc_->kill(); }
  // Sends a POSIX signal; the process keeps running if it handles it. Throws on Windows.
  void signal(int sig) { proc_->signal(sig); }
  // What the server wrote to standard error so far.
  std::string stderrText() const;

 private:
  TempDir tmp_;
  std::string home_;
  int port_ = 0;
  std::unique_ptr<SpawnedProgram> proc_;
};

// Runs the server binary with args and environment until it ends; returns the exit status and
// fills err with its standard error.
int runServerToEnd(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, std::string& err);

}  // namespace kelloma::testing
