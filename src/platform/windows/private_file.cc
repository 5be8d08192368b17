// A C runtime descriptor over a file made with CREATE_NEW semantics (_O_EXCL), so that the file
// can also be handed out as a stdio stream. The temporary folders it is made in belong to the user
// alone, and the file takes their access list.
#include "platform/private_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/windows/random_name.h"
#include "platform/windows/wide.h"

namespace kelloma {
namespace {

Error errnoError(const char* op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

Result<PrivateFile> PrivateFile::create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomNamePart(8);
    if (!random) return Error("create " + dir + ": " + random.error().message());
    std::string path = dir + "/" + std::string(prefix) + *random + std::string(suffix);
    int fd =
        ::_wopen(widePath(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
    if (fd >= 0) return PrivateFile(fd, path);
    if (errno != EEXIST) return errnoError("create", path);
  }
  return Error("create " + dir + ": no unused name");
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::_close(fd_);
  if (!path_.empty()) ::DeleteFileW(widePath(path_).c_str());
}

Status PrivateFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": file is closed");
  while (!data.empty()) {
    unsigned int want = static_cast<unsigned int>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd_, data.data(), want);
    if (n < 0) return errnoError("write", path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<std::FILE*> PrivateFile::readStream() {
  if (fd_ < 0) return Error("read " + path_ + ": file is closed");
  int dup = ::_dup(fd_);
  if (dup < 0) return errnoError("read", path_);
  std::FILE* stream = ::_fdopen(dup, "rb");
  if (stream == nullptr) {
    Error e = errnoError("read", path_);
    ::_close(dup);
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
    if (::_close(fd) != 0) return errnoError("close", path_);
  }
  if (!::MoveFileExW(widePath(path_).c_str(), widePath(dest).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error(fmt::format("rename {} {}: {}", path_, dest, systemMessage(::GetLastError())));
  }
  path_.clear();
  return Status::Ok();
}

}  // namespace kelloma
