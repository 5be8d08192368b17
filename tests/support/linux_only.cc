/*
 * Sets up conditions for tests that need Linux and inspects processes and connections through
 * /proc. One of two sets of definitions is compiled: on Windows the calls throw a message naming
 * what is lacking, except that the permission queries return an answer and the tmpfs mount keeps
 * its error as text; elsewhere they do the work. The classes hold a signal setting, a pipe or a
 * mount for as long as they live and undo it when destroyed. The /proc readers keep no state, so a
 * result describes the moment of the call.
 */
#include "support/linux_only.h"

#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#endif

namespace kelloma::testing {

#ifdef _WIN32

namespace {

// Being noreturn, it can stand as the whole body of functions that return a value.
[[noreturn]] void lacking(const char* what) {
  throw std::runtime_error(std::string(what) + " do not exist on Windows");
}

}  // namespace

// Empty, but it must be defined before the destructor below, because unique_ptr needs a complete
// type to delete.
struct IgnoredChildExits::Saved {};

bool permissionBitsStopThisUser() { return false; }
std::optional<unsigned> permissionBits(const std::string&) { return std::nullopt; }

void makeFifo(const std::string&) { lacking("named pipes in the file system (FIFOs)"); }
IgnoredChildExits::IgnoredChildExits() { lacking("SIGCHLD and kernel-reaped children"); }
IgnoredChildExits::~IgnoredChildExits() = default;
LeakyPipe::LeakyPipe() { lacking("descriptors inherited without close-on-exec"); }
LeakyPipe::~LeakyPipe() = default;
std::vector<std::string> inheritableDescriptors(int) { lacking("/proc descriptor tables"); }
int openFilesNamed(int, const std::string&) { lacking("/proc descriptor tables"); }
int serverHeldConnections(int) { lacking("/proc/net connection tables"); }
int64_t residentBytes(int) { lacking("/proc status files"); }
int64_t peakResidentBytes(int) { lacking("/proc status files"); }
TmpfsMount::TmpfsMount(const std::string& dir, const std::string&)
    : dir_(dir), error_("a tmpfs needs Linux mount namespaces, which do not exist on Windows") {}
TmpfsMount::~TmpfsMount() = default;
std::string fillDisk(const std::string&, const std::string&, int64_t) {
  lacking("tmpfs mounts to fill");
}

#else

struct IgnoredChildExits::Saved {
  struct sigaction action {};
};

// The effective user counts, since user 0 normally bypasses permission checks.
bool permissionBitsStopThisUser() { return ::geteuid() != 0; }

std::optional<unsigned> permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  }
  // The mask strips the file type: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

void makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
  }
}

// The old action is saved by the same call that replaces it. The setting belongs to the whole
// process, so nested objects must end in reverse order to restore it properly.
IgnoredChildExits::IgnoredChildExits() : saved_(std::make_unique<Saved>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &saved_->action);
}

IgnoredChildExits::~IgnoredChildExits() { ::sigaction(SIGCHLD, &saved_->action, nullptr); }

LeakyPipe::LeakyPipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

LeakyPipe::~LeakyPipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

std::vector<std::string> inheritableDescriptors(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inherited;
  std::error_code ec;
  // The error_code overloads make a process that is gone yield an empty list instead of an
  // exception.
  for (std::filesystem::directory_iterator it(proc + "/fdinfo", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string fd = it->path().filename();
    auto info = readFile(it->path());
    if (std::stoi(fd) <= 2 || !info) continue;  // closed since the listing
    std::istringstream fields(*info);
    std::string key, flags;
    // Skips word by word to the label, so that the next word read is its value.
    while (fields >> key && key != "flags:") {
    }
    fields >> flags;
    // The field is octal. On x86 Linux O_CLOEXEC is 02000000, so flags of 02000002 are passed over
    // and 0100002 is reported.
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
      std::error_code linkError;
      // If the descriptor is closed before its link is read, the entry stays with nothing after
      // the equals sign.
      inherited.push_back(fd + "=" +
                          std::filesystem::read_symlink(proc + "/fd/" + fd, linkError).string());
    }
  }
  return inherited;
}

int openFilesNamed(int pid, const std::string& needle) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    auto target = std::filesystem::read_symlink(e.path(), linkEc);
    // Descriptors are counted, not files: two on the same file count twice. One closed since the
    // listing fails to resolve and is left out.
    if (!linkEc && target.string().find(needle) != std::string::npos) ++n;
  }
  return n;
}

int serverHeldConnections(int port) {
  int n = 0;
  // Both tables are read because a listener on IPv6 can also take IPv4 clients, whose connections
  // then appear in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // Ports are in hexadecimal after the last colon: "0100007F:1F90" is port 8080. Matching the
      // local column picks the server's end; the client's end has this port in the remote column.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // State 01 is ESTABLISHED and 08 is CLOSE_WAIT; listening sockets and those in TIME_WAIT do
      // not count.
      if (state == "01" || state == "08") ++n;
    }
  }
  return n;
}

namespace {

// A size line of /proc/PID/status ("VmRSS:     1234 kB") in bytes.
int64_t statusSize(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Searching from position 0 matches the start of the line only. std::stoll skips the blanks
    // and stops before "kB", so 1234 kB gives 1263616 bytes.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + key + " for process " + std::to_string(pid));
}

}  // namespace

int64_t residentBytes(int pid) { return statusSize(pid, "VmRSS"); }
int64_t peakResidentBytes(int pid) { return statusSize(pid, "VmHWM"); }

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
  std::string opts = "size=" + size + ",mode=0755";
  // Mounting needs privileges that a test run may not have, so failure is kept for error() to
  // report, and mounted_ stays false so that the destructor unmounts nothing.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = "mount tmpfs on " + dir + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // A lazy unmount succeeds even while files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::string fillDisk(const std::string& dir, const std::string& name, int64_t leaveBytes) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::string block(4096, 'x');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // Running out of space is the expected end of this loop; other errors except an interrupted
    // call are thrown.
    if (n < 0 && errno == ENOSPC) break;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(err));
    }
    if (static_cast<size_t>(n) < block.size()) {
      // A short write means the last page is taken; the next write reports ENOSPC.
      continue;
    }
  }
  // Single bytes too, so that not even a small file fits.
  while (::write(fd, "x", 1) == 1) {
  }
  if (leaveBytes > 0) {
    off_t size = ::lseek(fd, 0, SEEK_END);
    // Cutting the end off frees the space: a file of 1048576 bytes with 4096 to leave shrinks to
    // 1044480. When the file is no larger than leaveBytes, it is emptied.
    if (::ftruncate(fd, size > leaveBytes ? size - leaveBytes : 0) != 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("truncate " + path + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  return path;
}

#endif

}  // namespace kelloma::testing
