#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/mutex.h"
#include "util/strings.h"

extern char** environ;

namespace kelloma {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Programs started here and not yet reaped. A kill is sent only to a pid in this set, and a pid
// leaves it before it is reaped, so a kill never reaches an unrelated process that was given the
// number afterwards.
Mutex liveMu;
std::set<int> live GUARDED_BY(liveMu);
bool ending GUARDED_BY(liveMu) =
    false;  // terminateChildProcesses was called: nothing more is started

void killGroup(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Kills pid's process group when pid has not been reaped yet; true when it was killed. because,
// when given, is set first: the thread waiting for the program may see it end at once, and must
// then see why.
bool killIfLive(int pid, std::atomic<bool>* because = nullptr) {
  MutexLock lock(liveMu);
  if (live.count(pid) == 0) return false;
  if (because != nullptr) *because = true;
  killGroup(pid);
  return true;
}

void forget(int pid) {
  MutexLock lock(liveMu);
  live.erase(pid);
}

enum class Wait { kRunning, kEnded, kLost };

// Waits for pid to end (or only looks, unless block), then forgets and reaps it. kLost: there is
// no status to report, because the child was reaped elsewhere.
Wait awaitExit(int pid, bool block, int& status) {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused until it is forgotten.
    int r =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      forget(pid);
      return Wait::kLost;
    }
    if (info.si_pid == 0) return Wait::kRunning;
    break;
  }
  forget(pid);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return Wait::kEnded;
    if (r < 0 && errno == EINTR) continue;
    return Wait::kLost;
  }
}

// Spawns spec.argv in a process group of its own, standard input from /dev/null, stdout and
// stderr wired to outFd (or /dev/null when outFd < 0) as capture asks. The child gets its three
// standard streams and no other descriptor of the server: an inherited listening socket would
// keep the port after the server ends, and an inherited pipe end would hide another child's
// end of output.
Result<int> spawn(const ProcessSpec& spec, int outFd) {
  if (spec.argv.empty()) return Error("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  bool wantOut = outFd >= 0 && spec.capture != OutputCapture::kDiscard;
  bool wantErr = outFd >= 0 && spec.capture == OutputCapture::kCombined;
  if (wantOut) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (wantErr) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!spec.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = 0;
  {
    // Held across the start so that terminateChildProcesses never misses a child being started.
    MutexLock lock(liveMu);
    if (ending) {
      rc = ECANCELED;
    } else {
      rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
      if (rc == 0) live.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("exec: \"{}\": {}", spec.argv[0], std::strerror(rc)));
  return static_cast<int>(pid);
}

void recordStatus(int status, ProcessOutcome& out) {
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string ProcessOutcome::describe() const {
  if (signal != 0) {
    if (signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", strsignal(signal));
  }
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return "";
}

Result<ProcessOutcome> runProcess(const ProcessSpec& spec, std::chrono::milliseconds deadline,
                                  std::stop_token stop) {
  bool capture = spec.capture != OutputCapture::kDiscard;
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
    return Error(fmt::format("exec: \"{}\": {}", spec.argv.empty() ? "" : spec.argv[0],
                             std::strerror(errno)));
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  auto pid = spawn(spec, writeEnd.get());
  writeEnd.reset();
  if (!pid) return pid.error();

  ProcessOutcome out;
  std::atomic<bool> cancelled{false};
  std::stop_callback onStop(stop, [&] { killIfLive(*pid, &cancelled); });

  auto until = std::chrono::steady_clock::now() + deadline;
  auto timeLeftMs = [&]() -> int {
    if (deadline.count() <= 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto killForDeadline = [&] {
    if (killIfLive(*pid)) out.timedOut = true;
  };

  if (capture) {
    char buf[16384];
    for (;;) {
      pollfd p{readEnd.get(), POLLIN, 0};
      int wait = out.timedOut ? -1 : timeLeftMs();  // once killed: read until the pipe closes
      // A program that writes without pause always has output ready, so the deadline is checked
      // here and not only when the poll times out.
      if (wait == 0) {
        killForDeadline();
        continue;
      }
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        killForDeadline();
        continue;
      }
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.output.append(buf, static_cast<size_t>(n));
    }
  }

  int status = 0;
  Wait ended = Wait::kRunning;
  for (;;) {
    int wait = out.timedOut ? -1 : timeLeftMs();
    ended = awaitExit(*pid, wait < 0, status);
    if (ended != Wait::kRunning) break;
    if (wait == 0) {
      killForDeadline();
      continue;
    }
    ::usleep(static_cast<useconds_t>(std::min(wait, 20) * 1000));
  }
  out.cancelled = cancelled;
  // Without a status (the child was reaped elsewhere) the run counts as failed, not as exit 0.
  if (ended == Wait::kEnded) recordStatus(status, out);
  return out;
}

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec, const std::string& logPath) {
  Fd logFd;
  if (spec.capture != OutputCapture::kDiscard && !logPath.empty()) {
    logFd.reset(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  auto pid = spawn(spec, logFd.get());
  if (!pid) return pid.error();
  return ChildProcess(*pid);
}

bool ChildProcess::running() {
  if (pid_ < 0 || reaped_) return false;
  int status = 0;
  if (awaitExit(pid_, false, status) != Wait::kRunning) reaped_ = true;
  return !reaped_;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  if (!reaped_) {
    killIfLive(pid_);
    int status = 0;
    (void)awaitExit(pid_, true, status);
    reaped_ = true;
  }
  pid_ = -1;
}

void ChildProcess::detach() {
  if (pid_ < 0) return;
  if (!reaped_) {
    // A detached program (a browser started by the opener) is the user's: the server's end
    // must not take it along.
    forget(pid_);
    try {
      std::thread([pid = pid_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the program runs on unreaped, a small cost beside ending the server.
    }
  }
  pid_ = -1;
}

void terminateChildProcesses() {
  MutexLock lock(liveMu);
  ending = true;
  for (int pid : live) killGroup(pid);
}

std::string findExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : splitString(path ? path : "", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace kelloma
