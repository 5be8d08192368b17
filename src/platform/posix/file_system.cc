/*
 * Wraps the POSIX file calls so that failures come back as an Error naming the call, the path and
 * the system's message. ReadOnlyFile and NewFile each own one descriptor; a handle of -1 means it
 * was moved away or closed, and the destructors then leave it alone. Path lookups and open files
 * share infoFromStat, so the same file is described alike either way. Calls interrupted by a
 * signal are repeated in the read and write loops.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/file_index_override.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// The default argument is evaluated at the call, so errno is taken before the formatting can
// change it. Callers that found the fault themselves pass a code such as EBADF.
Error errnoError(const char* op, const std::string& path, int err = errno) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsRegular = S_ISREG(st.st_mode);
  // Only regular files get a size; for a folder st_size says nothing about its contents.
  if (info.IsRegular) info.Size = static_cast<int64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is already the time rounded down to a whole second.
  info.ModUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.ModNanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  // An inode number is unique only within its file system, so the device is part of the identity.
  info.Id = {static_cast<uint64_t>(st.st_dev), reportedFileIndex(static_cast<uint64_t>(st.st_ino))};
  return info;
}

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// stat follows symbolic links, so a link is described by its target and a dangling one gives
// nullopt, as does any other failure.
std::optional<FileInfo> readFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoFromStat(st);
}

bool isDirectory(const std::string& path) {
  auto info = readFileInfo(path);
  return info && info->IsDir;
}

Result<std::vector<FolderEntry>> readFolder(const std::string& dir, FolderDetail detail,
                                            const std::function<bool(std::string_view)>& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return errnoError("open", dir);
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells the two apart after the loop.
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Filtering comes before the stat, so names that are not wanted cost no further system call.
    if (keep && !keep(name)) continue;
    FolderEntry entry{std::string(name), std::nullopt};
    struct stat st {};
    // The name is looked up relative to the open folder, following links. If that fails, as for a
    // dangling link, the entry is still listed, without Info.
    if (detail == FolderDetail::WithInfo &&
        ::fstatat(::dirfd(handle.get()), e->d_name, &st, 0) == 0)
      entry.Info = infoFromStat(st);
    entries.push_back(std::move(entry));
  }
  if (errno != 0) return errnoError("read", dir);
  return entries;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  // O_NONBLOCK: a FIFO would otherwise hold the caller until some writer opens it. Reads of
  // regular files ignore the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoError("open", path);
  return ReadOnlyFile(fd, path);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it goes on holding.
  if (this != &other) {
    if (handle_ >= 0) ::close(fdOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) ::close(fdOf(handle_));
}

Result<FileInfo> ReadOnlyFile::info() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return errnoError("stat", path_);
  return infoFromStat(st);
}

// Repeats short reads, so fewer than n bytes means the end of the file: with 10 bytes in the file,
// offset 6 and n 8, pread gives 4, then 0, and 4 is returned. pread leaves the position that read
// uses untouched.
Result<size_t> ReadOnlyFile::readAt(uint64_t offset, char* buf, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fdOf(handle_), buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError("read", path_);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// One successful read only, which may return less than n before the end of the file; 0 for a
// nonzero n is the end.
Result<size_t> ReadOnlyFile::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fdOf(handle_), buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError("read", path_);
    return static_cast<size_t>(r);
  }
}

Result<NewFile> NewFile::create(const std::string& path, unsigned perms) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
  if (fd < 0) return errnoError("open", path);
  ::fchmod(fd, perms);  // the umask must not narrow the mode asked for
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(fdOf(handle_));
}

// write may take only part of the data, so the rest is offered again. After an error, some of the
// data may already be in the file.
Status NewFile::write(std::string_view data) {
  if (handle_ < 0) return errnoError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status NewFile::close() {
  if (handle_ < 0) return errnoError("close", path_, EBADF);
  int fd = fdOf(handle_);
  // Given up before the call, so that the destructor never closes the number again after a
  // failure, when another thread may already have been given it.
  handle_ = -1;
  if (::close(fd) != 0) return errnoError("close", path_);
  return Status::Ok();
}

// Parents are made first, by recursion: if only "/a" exists, "/a/b/c" makes "/a/b" and then
// "/a/b/c". A path that is its own parent ends the climb.
Status createDirectories(const std::string& dir, unsigned perms) {
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (Status up = createDirectories(parent, perms); !up) return up;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), perms) != 0 && errno != EEXIST) return errnoError("mkdir", dir);
  return Status::Ok();
}

// rename replaces an existing target in one step, but fails when the two paths lie on different
// file systems.
Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  return Status::Ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("unlink", path);
  return Status::Ok();
}

// Applies to the whole process: a file asked for with 0666 is created as 0644. NewFile::create
// sets its mode explicitly and is not narrowed by it.
void keepNewFilesOwnerWritable() { ::umask(022); }

}  // namespace kelloma
