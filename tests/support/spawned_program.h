// A program a test starts by hand, as a desktop or a service manager would: the test's own
// environment with some variables changed, standard input from the null device, standard error
// into a file, and no other descriptor or handle of the test process. For the server binary,
// whose end and exit status the tests watch.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelloma::testing {

class SpawnedProgram {
 public:
  // Starts argv[0] with the arguments argv; env adds or replaces environment variables. Throws
  // when the program cannot be started.
  SpawnedProgram(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& errPath);
  // Kills the program when it is still running, and reaps it.
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  int pid() const { return pid_; }
  // Whether the program has not ended yet (reaps it when it has).
  bool running();
  // Waits for the program to end and returns its exit status; -1 when a signal or kill() ended
  // it.
  int wait();
  // Ends the program at once, without a chance to clean up (SIGKILL; TerminateProcess).
  void kill();
  // Sends a POSIX signal. Windows has none: there it throws.
  void signal(int sig);

 private:
  int pid_ = -1;
  intptr_t handle_ = 0;  // the process handle where pids cannot be waited for
  int status_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
};

}  // namespace kelloma::testing
