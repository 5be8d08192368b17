#include "platform/temp_files.h"

#include <filesystem>

namespace kelloma {

TempDirGuard::~TempDirGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelloma
