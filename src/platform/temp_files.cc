/*
 * Ties a folder's lifetime to its guard: destruction hands a non-empty path to removeTree, which
 * ignores errors.
 */
#include "platform/temp_files.h"

namespace kelloma {

TempDirGuard::~TempDirGuard() {
  if (!path_.empty()) removeTree(path_);
}

}  // namespace kelloma
