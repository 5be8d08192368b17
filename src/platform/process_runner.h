// Runs outside programs: an argument list and never a shell, no console window (on Windows the
// program's main window starts hidden too), standard input closed, output captured as asked, no
// other descriptor of the server inherited, killed (with any children it started) on deadline or
// cancellation. A ChildProcess handle belongs to the thread that started it; the process-wide list
// of live children behind terminateChildProcesses has its own lock, so programs may be started and
// ended from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelloma {

enum class OutputCapture {
  kDiscard,   // both streams go nowhere
  kStdout,    // standard output captured, standard error discarded
  kCombined,  // both streams captured together, in the order written
};

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string workingDir;         // empty: the server's own
  OutputCapture capture = OutputCapture::kDiscard;
};

struct ProcessOutcome {
  int exitCode = -1;       // valid when the program exited on its own
  int signal = 0;          // non-zero when a signal ended it
  bool timedOut = false;   // killed because the deadline passed
  bool cancelled = false;  // killed because the stop token fired
  std::string output;      // what was captured

  bool success() const { return signal == 0 && exitCode == 0; }
  // The process error as text: "exit status 2", "signal: killed"; empty on success.
  std::string describe() const;
};

// Runs the program to its end. deadline 0 means none. Fails only when the program cannot be
// started (the text names the program and the reason); every run that started gives an outcome.
Result<ProcessOutcome> runProcess(const ProcessSpec& spec, std::chrono::milliseconds deadline,
                                  std::stop_token stop = {});

// A started program that outlives the call, such as a local server. Destroying the handle kills
// the program and reaps it.
class ChildProcess {
 public:
  // Output is discarded unless spec.capture asks otherwise, in which case it goes to logPath
  // (appended); an empty logPath discards it.
  static Result<ChildProcess> start(const ProcessSpec& spec, const std::string& logPath = "");

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // True while the program has not ended.
  bool running();
  // Kills the program and its children and waits for it; safe to call more than once.
  void kill();
  // Lets the program run on after the handle is gone; it is reaped in the background.
  void detach();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  bool reaped_ = false;
};

// For the end of the process: kills every program started here that is still running (except
// detached ones) and refuses to start any more, so that no tool outlives the server that ran it.
void terminateChildProcesses();

// What the system's program files end with.
#ifdef _WIN32
inline constexpr std::string_view kProgramSuffix = ".exe";
#else
inline constexpr std::string_view kProgramSuffix = "";
#endif

// Full path of an executable named name found on the search path, written with "/"; empty when
// none is. On Windows only a program (.exe, .com) counts, never a batch file (run by cmd.exe).
std::string findExecutable(const std::string& name);

}  // namespace kelloma
