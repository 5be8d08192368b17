// Whole-file reads and crash-safe writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "util/result.h"

namespace kelloma {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);
// The whole content of a regular file of at most maxBytes. Opened without blocking, so that a
// FIFO or device under that name is refused at once rather than waited on. Errors: the file
// system's message, "not a regular file" and "file too large".
Result<std::string> readRegularFileUpTo(const std::string& path, size_t maxBytes);
// Creates the file's folder and missing parents (0755), writes data to path + ".tmp" and renames
// that onto path, so readers see the old content or the new, never a mix. The target is never
// removed: when the rename fails the old file stays as it was and the error is returned. A failed
// write or close removes the temporary file; a failed rename leaves it behind. Callers serialise
// writes of one path.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perms = 0644);
// Renames a file that cannot be parsed to path + ".broken-<unix seconds>", so that what the user
// had survives the fresh file about to replace it. Returns the new name.
Result<std::string> keepBrokenFileAside(const std::string& path);

}  // namespace kelloma
