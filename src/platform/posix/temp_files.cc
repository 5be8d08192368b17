#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/temp_files.h"

namespace kelloma {

Result<std::string> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("temporary directory: " + ec.message());
  // mkdtemp picks an unused name and creates the folder readable by this user alone in one step:
  // what goes in it (the audio of private videos) is nobody else's business.
  std::string path = (base / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(path.data()) == nullptr) {
    return Error(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  return path;
}

void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // The names are read first: removing entries while the folder is read may skip some.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) removeTree(path + "/" + name);
  ::rmdir(path.c_str());
}

}  // namespace kelloma
