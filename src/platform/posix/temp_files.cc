#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

}  // namespace kelloma
