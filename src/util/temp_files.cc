/*
 * Creates randomly named folders under the system's temporary directory, and removes a guarded
 * path with everything in it when its guard is destroyed.
 */
#include "util/temp_files.h"

#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace kelloma {

Result<std::string> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("temporary directory: " + ec.message());
  std::random_device seed;
  std::mt19937_64 gen((uint64_t(seed()) << 32) ^ seed());
  // create_directory reports an existing folder as "not created": another name is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The mask keeps 48 bits, which fill exactly the 12 zero-padded hex digits.
    std::filesystem::path dir = base / fmt::format("{}{:012x}", prefix, gen() & 0xffffffffffffULL);
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    if (ec) return Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  return Error("mkdir " + (base / std::string(prefix)).string() + "*: no unused name");
}

TempDirGuard::~TempDirGuard() {
  if (path_.empty()) return;
  // With an error code remove_all reports a failed deletion without throwing from the destructor;
  // the result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelloma
