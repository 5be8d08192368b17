/*
 * Gives tests the same three file edits on Windows and on POSIX systems: setting times,
 * overwriting bytes in place and making symbolic links. One of two sets of functions with equal
 * signatures is compiled, over Win32 or over POSIX calls. In both, a failed system call ends in a
 * helper that throws the action, the path and the system's last error as text.
 */
#include "support/file_edits.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "platform/fs_path.h"
#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kelloma::testing {

#ifdef _WIN32

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + systemMessage(::GetLastError()));
}

// The path's file or folder opened for writing.
HANDLE openForWriting(const std::string& path, DWORD access) {
  // Backup semantics are what lets CreateFileW open a folder. OPEN_EXISTING creates nothing, and
  // the share flags let the file be opened beside handles that others hold for reading, writing or
  // deleting.
  HANDLE h = ::CreateFileW(widePath(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", path);
  return h;
}

}  // namespace

void setModTime(const std::string& path, int64_t unixSeconds, int64_t nanos) {
  // FILETIME counts 100 ns steps from 1601; the Unix epoch is 11644473600 s later.
  int64_t ticks = (unixSeconds + 11644473600LL) * 10000000LL + nanos / 100;
  // FILETIME holds the count in two 32-bit halves, low one first. Nanoseconds short of a whole
  // step are cut off: 250 ns adds 2 ticks.
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  HANDLE h = openForWriting(path, FILE_WRITE_ATTRIBUTES);
  // The null pointer leaves the creation time as it is; the other two are last access and last
  // write.
  BOOL ok = ::SetFileTime(h, nullptr, &t, &t);
  ::CloseHandle(h);
  if (!ok) fail("set the time of", path);
}

void writeAt(const std::string& path, uint64_t offset, std::string_view bytes) {
  HANDLE h = openForWriting(path, GENERIC_WRITE);
  // For a handle opened without FILE_FLAG_OVERLAPPED, this structure just carries the 64-bit start
  // offset, split in halves, so no separate seek is needed.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at);
  ::CloseHandle(h);
  if (!ok || written != bytes.size()) fail("write", path);
}

// The target is looked up from the link's folder, since that is where the finished link resolves
// it. Joining with an absolute target drops the folder.
void makeSymlink(const std::string& target, const std::string& link) {
  // A link to a folder must say so when it is made; a target that does not exist is a file.
  DWORD attrs =
      ::GetFileAttributesW(widePath(pathText(fsPath(link).parent_path() / fsPath(target))).c_str());
  // Lets an account without the symlink privilege make links when Windows is in developer mode.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  std::wstring wideTarget = toWide(target);
  for (auto& c : wideTarget) {
    if (c == L'/') c = L'\\';
  }
  if (!::CreateSymbolicLinkW(widePath(link).c_str(), wideTarget.c_str(), flags)) {
    fail("symlink " + target, link);
  }
  // Wine answers success without making the link; a test would then check nothing.
  DWORD made = ::GetFileAttributesW(widePath(link).c_str());
  // These attributes belong to the link itself, not its target, so a link to a missing target
  // passes too.
  if (made == INVALID_FILE_ATTRIBUTES || (made & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    throw std::runtime_error("symlink " + target + " " + link +
                             ": reported as made, but there is no link (Wine makes none)");
  }
}

#else

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void setModTime(const std::string& path, int64_t unixSeconds, int64_t nanos) {
  // The first entry is the access time, the second the modification time. Nanos must lie between 0
  // and 999999999.
  struct timespec times[2] = {{static_cast<time_t>(unixSeconds), static_cast<long>(nanos)},
                              {static_cast<time_t>(unixSeconds), static_cast<long>(nanos)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("set the time of", path);
}

void writeAt(const std::string& path, uint64_t offset, std::string_view bytes) {
  // Without O_CREAT a missing file is an error, and without O_TRUNC the existing content stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  // close may overwrite errno, which fail reads, so the value from pwrite is kept across it.
  int err = errno;
  ::close(fd);
  errno = err;
  if (n != static_cast<ssize_t>(bytes.size())) fail("write", path);
}

void makeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) fail("symlink " + target, link);
}

#endif

}  // namespace kelloma::testing
