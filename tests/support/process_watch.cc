/*
 * Looks at other processes through what the system publishes: process handles and snapshots on
 * Windows, signals and /proc elsewhere. Each platform branch supplies the same set of functions,
 * and the two waits at the end poll them without knowing which branch is in use. Nothing is
 * remembered between calls, so an answer describes only the moment it was taken.
 */
#include "support/process_watch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>

#include "platform/windows/wide.h"
#else
#include <signal.h>

#include <cerrno>

#include "platform/file_io.h"
#endif

namespace kelloma::testing {

#ifdef _WIN32

namespace {

// The command line of process h, read from its process parameters; empty when it cannot be read.
std::wstring commandLineOf(HANDLE h) {
  // The path runs from the process's PEB address to its PEB, from there to the parameters, and
  // from there to the text. These pointers are addresses in the other process, so each step has to
  // be copied with ReadProcessMemory and cannot be dereferenced here.
  PROCESS_BASIC_INFORMATION basic{};
  if (::NtQueryInformationProcess(h, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
      basic.PebBaseAddress == nullptr) {
    return L"";
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!::ReadProcessMemory(h, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !::ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    return L"";
  }
  // Length counts bytes, not characters: 40 bytes make a string of 20 wchar_t.
  std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(h, params.CommandLine.Buffer, text.data(), params.CommandLine.Length,
                           nullptr)) {
    return L"";
  }
  return text;
}

// Paths compared with either separator.
std::string withSlashes(std::string text) {
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace

bool processGone(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  // A process object outlives its process while someone holds a handle to it, so opening the pid
  // proves nothing yet. The zero timeout only asks whether the process has ended.
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> pids;
  std::string want = withSlashes(needle);
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                             entry.th32ProcessID);
    // Processes this one may not open are passed over, and so are those that ended since the
    // snapshot.
    if (h == nullptr) continue;
    bool live = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    if (live && withSlashes(fromWide(commandLineOf(h))).find(want) != std::string::npos) {
      pids.push_back(static_cast<int>(entry.th32ProcessID));
    }
    ::CloseHandle(h);
  }
  ::CloseHandle(snap);
  return pids;
}

void killProcessTree(int pid) {
  // A stand-in's own children end with it: the launcher's relay ends the program's whole group
  // when the launcher goes.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
}

int threadCount(int pid) {
  // A thread snapshot covers the whole system whatever pid is passed, hence the owner test on each
  // entry.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
    n += entry.th32OwnerProcessID == static_cast<DWORD>(pid) ? 1 : 0;
  }
  ::CloseHandle(snap);
  return n;
}

bool listensOn(int pid, int port) {
  ULONG size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  // The first call only reports the size needed. The table can grow before the second call, so
  // some spare room is added.
  std::vector<char> buf(size + 4096);
  size = static_cast<ULONG>(buf.size());
  if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      NO_ERROR) {
    return false;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // The port is held in network byte order: 8080 (0x1F90) reads as 0x901F on a little-endian
    // machine until ntohs swaps it.
    const auto& row = table->table[i];
    // Wine gives no owner (0) for the sockets of its processes; there a listener on the port is
    // the best the table can tell.
    if ((row.dwOwningPid == static_cast<DWORD>(pid) || row.dwOwningPid == 0) &&
        ::ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        row.dwLocalAddr == ::htonl(INADDR_LOOPBACK)) {
      return true;
    }
  }
  return false;
}

#else

// Signal 0 delivers nothing and only checks that the pid exists. Failing with EPERM means it does,
// so only ESRCH counts as gone; a process not yet reaped still exists.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<int> processesMentioning(const std::string& needle) {
  // Processes come and go during the walk: every read may fail and is then skipped.
  std::vector<int> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename();
    // Only all-digit names are processes; this drops entries such as "self" and lets stoi below
    // work on digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments are separated by NUL bytes here, so needle has to lie within a single argument to
    // be found.
    auto cmd = readFile(it->path() / "cmdline");
    if (cmd && cmd->find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The negative pid addresses the process group; the second call reaches the process itself when it
// leads no group.
void killProcessTree(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int threadCount(int pid) {
  int n = 0;
  // The kernel keeps one entry per thread in this folder. When the process is gone the iterator
  // throws.
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The socket's inode from the kernel's table of TCP sockets is among the process's open files.
bool listensOn(int pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        node;
    if (addr == local && state == "0A") inode = node;  // 0A: listening
  }
  if (inode.empty()) return false;
  std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    // A descriptor closed during the walk gives an empty path, which matches nothing. If the
    // folder itself cannot be opened, the loop has no entries and the answer is false.
    if (std::filesystem::read_symlink(fd.path(), linkEc) == want) return true;
  }
  return false;
}

#endif

bool waitUntilGone(int pid) {
  // 200 rounds of 50 ms make the ten seconds.
  for (int i = 0; i < 200 && !processGone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look, since the process may have gone during the last sleep.
  return processGone(pid);
}

bool waitUntilNoneMention(const std::string& needle) {
  for (int i = 0; i < 200 && !processesMentioning(needle).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return processesMentioning(needle).empty();
}

}  // namespace kelloma::testing
