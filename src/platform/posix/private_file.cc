/*
 * Creates uniquely named files and wraps the POSIX calls that write, duplicate, read, rename and
 * remove them. create hands the open descriptor and the final path to the new object; the other
 * functions work on whatever descriptor or path they are given.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kelloma {

Result<PrivateFile> PrivateFile::create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  // The X's must stand right before the suffix, whose length mkostemps is told: with ".txt" it
  // skips 4 characters from the end.
  std::string name = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps creates the file with O_EXCL and mode 0600, replacing the X's with random letters.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("create {}: {}", name, std::strerror(errno)));
  return PrivateFile(fd, std::string(buf.data()));
}

bool PrivateFile::closeFile(int fd) { return ::close(fd) == 0; }

void PrivateFile::removeFile(const std::string& path) { ::unlink(path.c_str()); }

// May write less than size, so the caller has to continue with the rest; -1 means failure, with
// errno set.
long PrivateFile::writeSome(int fd, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// The duplicate shares its file offset with fd.
int PrivateFile::duplicateFile(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

std::FILE* PrivateFile::streamForReading(int fd) { return ::fdopen(fd, "rb"); }

Status PrivateFile::renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(std::strerror(errno));
  return Status::Ok();
}

}  // namespace kelloma
