// Programs start suspended inside a job object of their own, so that a kill reaches every program
// they started too; only the handles named in the start-up attributes (their standard streams) are
// inherited, never the server's sockets or another child's pipe.
#include "platform/process_runner.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/command_line_quoting.h"
#include "platform/windows/wide.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/process_log.h"
#include "util/strings.h"

namespace kelloma {
namespace {

// What ProcessOutcome::signal reports for a program this server killed, as POSIX systems number
// their kill signal, so that callers see one outcome on every system.
constexpr int kKilledSignal = 9;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_;
};

struct Live {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  bool killed = false;
};

// Programs started here and not yet forgotten, by process id. A kill goes only to a job in this
// map, and the handles keep the id from being given to another process until they are closed.
Mutex liveMu;
std::map<int, Live> live GUARDED_BY(liveMu);
bool ending GUARDED_BY(liveMu) =
    false;  // terminateChildProcesses was called: nothing more is started

// Ends pid's job when pid is still listed; true when it was ended. because, when given, is set
// first: the thread waiting for the program may see it end at once, and must then see why.
bool killIfLive(int pid, std::atomic<bool>* because = nullptr) {
  MutexLock lock(liveMu);
  auto it = live.find(pid);
  if (it == live.end()) return false;
  if (because != nullptr) *because = true;
  it->second.killed = true;
  ::TerminateJobObject(it->second.job, 1);
  return true;
}

HANDLE processOf(int pid) {
  MutexLock lock(liveMu);
  auto it = live.find(pid);
  return it == live.end() ? nullptr : it->second.process;
}

// Takes pid off the list and closes its handles; true when the server killed it. With keepRunning
// the job lets its programs live on once its handle is closed.
bool forget(int pid, ProcessOutcome* outcome = nullptr, bool keepRunning = false) {
  MutexLock lock(liveMu);
  auto it = live.find(pid);
  if (it == live.end()) return false;
  Live entry = it->second;
  live.erase(it);
  if (outcome != nullptr) {
    DWORD code = 0;
    if (entry.killed) {
      outcome->signal = kKilledSignal;
    } else if (::GetExitCodeProcess(entry.process, &code)) {
      outcome->exitCode = static_cast<int>(code);
    }
  }
  if (keepRunning) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(entry.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  ::CloseHandle(entry.process);
  ::CloseHandle(entry.job);
  return entry.killed;
}

std::wstring nativePath(const std::string& path) {
  std::wstring w = toWide(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

// CreateProcessW hands a batch file to cmd.exe, whose parsing of "&", "|" and "%" in the
// arguments (a video's name among them) no quoting can tame: only programs are started.
bool isBatchFile(std::string_view path) {
  std::string ext = toLowerAscii(pathExt(path));
  return ext == ".bat" || ext == ".cmd";
}

bool isProgramFile(std::string_view path) {
  std::string ext = toLowerAscii(pathExt(path));
  return ext == ".exe" || ext == ".com";
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

// Starts spec.argv in a new job, standard input from NUL, standard output and error to out (an
// inheritable handle, or NUL when out is null) as capture asks.
Result<int> spawn(const ProcessSpec& spec, HANDLE out) {
  if (spec.argv.empty()) return Error("exec: no command");
  auto failed = [&](DWORD code) {
    return Error(fmt::format("exec: \"{}\": {}", spec.argv[0], systemMessage(code)));
  };
  if (isBatchFile(spec.argv[0])) {
    return Error(fmt::format("exec: \"{}\": a batch file, which only cmd.exe runs", spec.argv[0]));
  }
  Handle nulIn(openNul(GENERIC_READ));
  Handle nulOut(openNul(GENERIC_WRITE));
  bool wantOut = out != nullptr && spec.capture != OutputCapture::kDiscard;
  bool wantErr = out != nullptr && spec.capture == OutputCapture::kCombined;
  HANDLE stdOut = wantOut ? out : nulOut.get();
  HANDLE stdErr = wantErr ? out : nulOut.get();
  if (nulIn.get() == nullptr || nulOut.get() == nullptr) return failed(::GetLastError());

  HANDLE inherited[3] = {nulIn.get(), stdOut, stdErr};
  size_t count = stdOut == stdErr ? 2 : 3;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return failed(::GetLastError());
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&::DeleteProcThreadAttributeList)>
      attrGuard(attrs, ::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    return failed(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // No console, and no main window shown for a program that would make one (PowerShell); the
  // windows it owns, such as a dialog, are its own to show.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nulIn.get();
  startup.StartupInfo.hStdOutput = stdOut;
  startup.StartupInfo.hStdError = stdErr;
  startup.lpAttributeList = attrs;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return failed(::GetLastError());
  // Programs in the job die with its last handle, so a tool never outlives a server that was
  // itself killed; a detached program's job lifts this before letting go.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring program = nativePath(spec.argv[0]);
  std::wstring line = windowsCommandLine(spec.argv);
  std::wstring dir = nativePath(spec.workingDir);
  PROCESS_INFORMATION info{};
  MutexLock lock(liveMu);  // terminateChildProcesses never misses a child being started
  if (ending) return failed(ERROR_OPERATION_ABORTED);
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                        &info)) {
    return failed(::GetLastError());
  }
  // Suspended until it is in the job, so nothing it starts can escape the job.
  if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return failed(code);
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  int pid = static_cast<int>(info.dwProcessId);
  live[pid] = Live{info.hProcess, job.release(), false};
  return pid;
}

// Milliseconds until until, for a wait; INFINITE without a deadline.
DWORD waitMs(std::chrono::milliseconds deadline, std::chrono::steady_clock::time_point until) {
  if (deadline.count() <= 0) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

std::string ProcessOutcome::describe() const {
  if (signal == kKilledSignal) return "signal: killed";
  if (signal != 0) return fmt::format("signal: {}", signal);
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return "";
}

Result<ProcessOutcome> runProcess(const ProcessSpec& spec, std::chrono::milliseconds deadline,
                                  std::stop_token stop) {
  bool capture = spec.capture != OutputCapture::kDiscard;
  Handle readEnd, writeEnd;
  if (capture) {
    HANDLE r = nullptr, w = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&r, &w, &inherit, 0)) {
      return Error(fmt::format("exec: \"{}\": {}", spec.argv.empty() ? "" : spec.argv[0],
                               systemMessage(::GetLastError())));
    }
    readEnd.reset(r);
    writeEnd.reset(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  auto pid = spawn(spec, writeEnd.get());
  writeEnd.reset();  // the pipe ends once every program holding the other copy has ended
  if (!pid) return pid.error();
  HANDLE process = processOf(*pid);

  ProcessOutcome out;
  std::atomic<bool> cancelled{false};
  std::stop_callback onStop(stop, [&] { killIfLive(*pid, &cancelled); });
  auto until = std::chrono::steady_clock::now() + deadline;
  auto killForDeadline = [&] {
    if (killIfLive(*pid)) out.timedOut = true;
  };

  // Anonymous pipes cannot be waited on with a timeout, so a thread reads them while this one
  // keeps the deadline; a kill ends every writer, and with them the read.
  std::string captured;
  Handle readDone;
  std::thread reader;
  if (capture) {
    readDone.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    reader = std::thread([&captured, pipe = readEnd.get(), done = readDone.get()] {
      char buf[16384];
      DWORD n = 0;
      while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) captured.append(buf, n);
      ::SetEvent(done);
    });
  }
  // The output's end first (as on POSIX, the reading ends when every writer has), then the exit.
  for (HANDLE waited : {readDone.get(), process}) {
    if (waited == nullptr) continue;
    while (::WaitForSingleObject(waited, out.timedOut ? INFINITE : waitMs(deadline, until)) ==
           WAIT_TIMEOUT) {
      killForDeadline();
    }
  }
  if (reader.joinable()) reader.join();
  out.output = std::move(captured);
  out.cancelled = cancelled;
  forget(*pid, &out);
  return out;
}

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec, const std::string& logPath) {
  Handle log;
  if (spec.capture != OutputCapture::kDiscard && !logPath.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    log.reset(::CreateFileW(widePath(logPath).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  auto pid = spawn(spec, log.get());
  if (!pid) return pid.error();
  return ChildProcess(*pid);
}

bool ChildProcess::running() {
  if (pid_ < 0 || reaped_) return false;
  HANDLE process = processOf(pid_);
  if (process == nullptr || ::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
    forget(pid_);
    reaped_ = true;
  }
  return !reaped_;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  if (!reaped_) {
    killIfLive(pid_);
    if (HANDLE process = processOf(pid_); process != nullptr) {
      ::WaitForSingleObject(process, INFINITE);
    }
    forget(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

void ChildProcess::detach() {
  if (pid_ < 0) return;
  // A detached program (a browser started by the opener) is the user's: the server's end must
  // not take it along.
  if (!reaped_) forget(pid_, nullptr, true);
  pid_ = -1;
}

void terminateChildProcesses() {
  MutexLock lock(liveMu);
  ending = true;
  for (auto& [pid, entry] : live) {
    entry.killed = true;
    ::TerminateJobObject(entry.job, 1);
  }
}

std::string findExecutable(const std::string& name) {
  auto isFile = [](const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  };
  // A name without an extension is tried with each of the extensions the system runs, and only
  // with those: a file of the bare name (a script beside the program, say) is nothing Windows
  // can start. Of what is found, only a program counts.
  std::vector<std::string> names;
  if (!pathExt(name).empty()) {
    names.push_back(name);
  } else {
    const char* exts = std::getenv("PATHEXT");
    for (const auto& ext : splitString(exts != nullptr ? exts : ".COM;.EXE;.BAT;.CMD", ';')) {
      if (!ext.empty()) names.push_back(name + toLowerAscii(ext));
    }
  }
  const bool inFolder = name.find_first_of("/\\") != std::string::npos;
  std::vector<std::string> dirs{""};
  if (!inFolder) {
    const wchar_t* path = ::_wgetenv(L"PATH");
    dirs = splitString(path != nullptr ? fromWide(path) : "", ';');
  }
  std::string passedOver;  // the first file found that is no program
  for (const auto& dir : dirs) {
    if (!inFolder && dir.empty()) continue;
    for (const auto& candidate : names) {
      std::string full = inFolder ? candidate : joinPath(dir, candidate);
      if (!isFile(full)) continue;
      if (isProgramFile(full)) return full;
      if (passedOver.empty()) passedOver = full;
    }
  }
  if (!passedOver.empty()) {
    processLog(
        fmt::format("{} not found: {} is not used, as only .exe and .com programs are "
                    "started (a batch file would run through cmd.exe)",
                    name, passedOver));
  }
  return "";
}

}  // namespace kelloma
