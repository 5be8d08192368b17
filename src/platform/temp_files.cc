#include "platform/temp_files.h"
#include "platform/fs_path.h"

#include <filesystem>

namespace kelloma {

TempDirGuard::~TempDirGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(fsPath(path_), ec);
}

}  // namespace kelloma
