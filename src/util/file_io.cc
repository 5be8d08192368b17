#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <chrono>

#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {

namespace {

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads fd to its end; fails once more than maxBytes were read.
Result<std::string> readAll(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) return Error("file too large");
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  FdCloser closer{fd};
  return readAll(fd, path, std::string().max_size());
}

Result<std::string> readRegularFileUpTo(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Error("file too large");
  // The size is only a hint: the file may grow while it is read.
  return readAll(fd, path, maxBytes);
}

Status createDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error("mkdir " + dir + ": " + std::strerror(ENOTDIR));
  }
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (Status up = createDirectories(parent, mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error("mkdir " + dir + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (Status dir = createDirectories(dirName(path), 0755); !dir) return dir;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, mode);  // the umask must not narrow the mode asked for
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("close " + tmp + ": " + std::strerror(err));
  }
  // The target is never removed to make way: if the rename fails, the old file stays whole and
  // the new content stays in the temporary file for the next write to replace.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error("rename " + tmp + " " + path + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

Result<std::string> keepBrokenFileAside(const std::string& path) {
  std::string aside =
      path + ".broken-" + std::to_string(unixSeconds(std::chrono::system_clock::now()));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return Error("rename " + path + " " + aside + ": " + std::strerror(errno));
  }
  return aside;
}

}  // namespace kelloma
