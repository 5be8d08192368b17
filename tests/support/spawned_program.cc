/*
 * Starts a program with an empty standard input, its standard error in a file and the caller's
 * variables laid over this process's environment, then follows it to its end. The Windows and
 * POSIX branches keep the same state: once reaped_ is set, status_ is final, wait returns it again
 * and kill does nothing. Whichever of wait and running first sees the end records it. The
 * destructor kills and waits for a program still unreaped, so none is left running behind its
 * object.
 */
#include "support/spawned_program.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/command_line_quoting.h"
#include "platform/windows/wide.h"
#include "util/strings.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace kelloma::testing {

#ifdef _WIN32

namespace {

// Environment names compare without regard to case on Windows.
struct NameLess {
  // The -1 lengths mean null-terminated text, and TRUE ignores case. An override of "PATH"
  // therefore replaces the value of an existing "Path" rather than adding a second entry.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  }
};

// The environment block for CreateProcessW: this process's variables with env applied, sorted.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring, NameLess> merged;
  wchar_t* own = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so each step skips the
  // text and its terminator.
  for (const wchar_t* e = own; *e != 0; e += wcslen(e) + 1) {
    std::wstring kv = e;
    size_t eq = kv.find(L'=', 1);  // names like "=C:" start with '='
    if (eq != std::wstring::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(own);
  for (const auto& [k, v] : env) merged[toWide(k)] = toWide(v);
  std::wstring block;
  for (const auto& [k, v] : merged) block += k + L"=" + v + L'\0';
  // The extra null closes the block: A=1 and B=2 become "A=1\0B=2\0\0".
  block += L'\0';
  return block;
}

// CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null. The call is wrapped
// directly so that nothing runs in between to change the last error.
HANDLE inheritable(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(systemMessage(::GetLastError()));
  return h;
}

}  // namespace

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::string& errPath) {
  // CreateProcessW may write into the command line it is given, so this has to be a modifiable
  // buffer.
  std::wstring cmd = windowsCommandLine(argv);
  std::wstring block = environmentBlock(env);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = inheritable(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr));
  HANDLE out = inheritable(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, 0, nullptr));
  // The sharing flags let a test read the file while the program is still writing to it.
  HANDLE err = inheritable(::CreateFileW(widePath(errPath).c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inherit, CREATE_ALWAYS, 0, nullptr));
  // Only these three handles go to the program, whatever else of the test is inheritable.
  HANDLE handles[] = {in, out, err};
  // This first call is expected to fail; it only fills in the size the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  // The size of the extended structure, which goes together with EXTENDED_STARTUPINFO_PRESENT
  // below; the attribute list is only read with both.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  BOOL ok =
      ::CreateProcessW(widePath(argv.at(0)).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                       block.data(), nullptr, &si.StartupInfo, &pi);
  // Taken before the cleanup calls, which may overwrite it.
  DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  // The program has its own copies by now, so this process's are closed whether or not the start
  // succeeded.
  for (HANDLE h : handles) ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + ": " + systemMessage(error));
  ::CloseHandle(pi.hThread);
  pid_ = static_cast<int>(pi.dwProcessId);
  // Holding the process handle open also keeps Windows from giving the pid to another process.
  handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
}

SpawnedProgram::~SpawnedProgram() {
  if (!reaped_) {
    kill();
    wait();
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SpawnedProgram::running() {
  if (reaped_) return false;
  if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return true;
  // Returns at once, as the process has ended, and stores the exit status.
  wait();
  return false;
}

int SpawnedProgram::wait() {
  if (!reaped_) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    ::WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    reaped_ = true;
    // TerminateProcess makes the exit code 1, which looks like an ordinary failure; killed_ tells
    // the two apart.
    status_ = killed_ ? -1 : static_cast<int>(code);
  }
  return status_;
}

void SpawnedProgram::kill() {
  if (reaped_) return;
  killed_ = true;
  ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

void SpawnedProgram::signal(int sig) {
  throw std::runtime_error("Windows has no POSIX signals (asked to send " + std::to_string(sig) +
                           ")");
}

#else

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& errPath) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
  // These pointers lead into the strings of envText, which must not change or go away until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = args;
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 has no action, so the program writes its standard output where the test does.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The program starts with only its standard streams, so that what it holds beyond them is what
  // it opened itself.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argText.at(0));
  pid_ = pid;
}

SpawnedProgram::~SpawnedProgram() {
  if (!reaped_) {
    kill();
    wait();
  }
}

int SpawnedProgram::wait() {
  if (!reaped_) {
    int status = 0;
    // A signal arriving in this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // An exit with code 3 gives 3; an end by a signal such as SIGKILL gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

bool SpawnedProgram::running() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG the result is 0 while the program runs. Getting the pid back means it has just
  // been reaped, and the status must be kept now because the kernel hands it out only once.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

void SpawnedProgram::kill() { signal(SIGKILL); }

void SpawnedProgram::signal(int sig) {
  // Until it is reaped, an ended program still occupies its pid; afterwards the number may belong
  // to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, sig);
}

#endif

}  // namespace kelloma::testing
