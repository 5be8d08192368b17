// A C runtime descriptor over a file made with CREATE_NEW semantics (_O_EXCL), so that the file
// can also be handed out as a stdio stream. The temporary folders it is made in belong to the user
// alone, and the file takes their access list.
#include "platform/private_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/windows/random_name.h"
#include "platform/windows/wide.h"

namespace kelloma {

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
    if (errno != EEXIST) return Error(fmt::format("create {}: {}", path, std::strerror(errno)));
  }
  return Error("create " + dir + ": no unused name");
}

bool PrivateFile::closeFile(int fd) { return ::_close(fd) == 0; }

void PrivateFile::removeFile(const std::string& path) { ::DeleteFileW(widePath(path).c_str()); }

long PrivateFile::writeSome(int fd, const char* data, size_t size) {
  unsigned int want = static_cast<unsigned int>(std::min<size_t>(size, 1u << 30));
  return ::_write(fd, data, want);
}

int PrivateFile::duplicateFile(int fd) { return ::_dup(fd); }

std::FILE* PrivateFile::streamForReading(int fd) { return ::_fdopen(fd, "rb"); }

Status PrivateFile::renameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error(systemMessage(::GetLastError()));
  }
  return Status::Ok();
}

}  // namespace kelloma
