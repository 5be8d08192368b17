// The part of PrivateFile that is the same on every system; creating the file and the calls it
// makes are in posix/ and windows/.
#include "platform/private_file.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelloma {
namespace {

// Reads errno, so it must run straight after the failing call, before any clean-up that could
// overwrite it.
Error errnoError(const char* op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves other with neither descriptor nor path, so its destructor won't close or delete the
  // file now held here.
  other.fd_ = -1;
  other.path_.clear();
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) (void)closeFile(fd_);
  if (!path_.empty()) removeFile(path_);
}

Status PrivateFile::write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": file is closed");
  while (!data.empty()) {
    long n = writeSome(fd_, data.data(), data.size());
    if (n < 0) return errnoError("write", path_);
    // A short write leaves the rest for the next round; a count of 0 simply tries again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<std::FILE*> PrivateFile::readStream() {
  if (fd_ < 0) return Error("read " + path_ + ": file is closed");
  // The caller's fclose then closes only the duplicate, and fd_ stays open.
  int dup = duplicateFile(fd_);
  if (dup < 0) return errnoError("read", path_);
  std::FILE* stream = streamForReading(dup);
  if (stream == nullptr) {
    Error e = errnoError("read", path_);
    (void)closeFile(dup);
    return e;
  }
  // The duplicate shares fd_'s file position, which writing has moved past the data.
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
    // Given up before the close, so a failed close is not repeated by the destructor. path_ stays
    // set, so the file is still removed there.
    fd_ = -1;
    if (!closeFile(fd)) return errnoError("close", path_);
  }
  Status moved = renameReplacing(path_, dest);
  if (!moved) return Error(fmt::format("rename {} {}: {}", path_, dest, moved.error().message()));
  path_.clear();
  return Status::Ok();
}

}  // namespace kelloma
