// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);
// Writes data to path + ".tmp" and renames that onto path, so readers see the old content or the
// new, never a mix; the temporary file is removed on failure. Callers serialise writes of one
// path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace kelloma
