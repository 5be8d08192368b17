// Temporary folders in the system's temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

// Creates a new empty folder named prefix followed by a unique random string in the system's
// temporary directory (TMPDIR when set), open to the current user alone, and returns its path.
// Fails with the system's error text.
Result<std::string> makeTempDir(std::string_view prefix);

// Removes the file or folder at path with everything in it, each entry by its exact name however
// long the path (a name ending in a dot or a blank too, which Windows trims unless asked not to);
// links are removed, never followed. Errors are ignored: what cannot be removed stays.
void removeTree(const std::string& path);

// Removes path with everything in it (removeTree), when path is not empty. Destroying the guard
// removes the folder it holds.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard();
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelloma
