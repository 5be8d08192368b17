#include "platform/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kelloma {
namespace {

Error errnoError(const char* op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

Result<PrivateFile> PrivateFile::create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  std::string name = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps creates the file with O_EXCL and mode 0600, replacing the X's with random letters.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return errnoError("create", name);
  return PrivateFile(fd, std::string(buf.data()));
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status PrivateFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": file is closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<std::FILE*> PrivateFile::readStream() {
  if (fd_ < 0) return Error("read " + path_ + ": file is closed");
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errnoError("read", path_);
  std::FILE* stream = ::fdopen(dup, "rb");
  if (stream == nullptr) {
    Error e = errnoError("read", path_);
    ::close(dup);
    return e;
  }
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    Error e = errnoError("read", path_);
    std::fclose(stream);
    return e;
  }
  return stream;
}

Status PrivateFile::moveTo(const std::string& dest) {
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errnoError("close", path_);
  }
  if (::rename(path_.c_str(), dest.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", path_, dest, std::strerror(errno)));
  }
  path_.clear();
  return Status::Ok();
}

}  // namespace kelloma
