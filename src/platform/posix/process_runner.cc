#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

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

// Spawns spec.argv in a process group of its own, standard input from /dev/null, stdout and
// stderr wired to outFd (or /dev/null when outFd < 0) as capture asks.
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
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("exec: \"{}\": {}", spec.argv[0], std::strerror(rc)));
  return static_cast<int>(pid);
}

void killGroup(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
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
  std::mutex killMu;
  bool reaped = false;
  bool cancelled = false;
  // The kill must not race the reap: a reaped pid may be reused by an unrelated process.
  std::stop_callback onStop(stop, [&] {
    std::lock_guard lock(killMu);
    if (!reaped) {
      cancelled = true;
      killGroup(*pid);
    }
  });

  auto until = std::chrono::steady_clock::now() + deadline;
  auto timeLeftMs = [&]() -> int {
    if (deadline.count() <= 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto killForDeadline = [&] {
    std::lock_guard lock(killMu);
    if (!reaped) {
      out.timedOut = true;
      killGroup(*pid);
    }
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
  bool gotStatus = false;
  for (;;) {
    int wait = out.timedOut ? -1 : timeLeftMs();
    if (wait < 0) {
      // Block, but keep the lock free so a stop request can still kill the program.
      pid_t r = ::waitpid(*pid, &status, 0);
      if (r < 0 && errno == EINTR) continue;
      gotStatus = r == *pid;
      break;
    }
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      gotStatus = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (wait == 0) {
      killForDeadline();
      continue;
    }
    ::usleep(static_cast<useconds_t>(std::min(wait, 20) * 1000));
  }
  {
    std::lock_guard lock(killMu);
    reaped = true;
    out.cancelled = cancelled;
  }
  // Without a status (the child was reaped elsewhere) the run counts as failed, not as exit 0.
  if (gotStatus) recordStatus(status, out);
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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (pid_ < 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  if (!reaped_) {
    killGroup(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

void ChildProcess::detach() {
  if (pid_ < 0) return;
  if (!reaped_) {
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
