#include "support/stand_in_program.h"

#ifdef _WIN32
#include <filesystem>
#include <stdexcept>

#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "support/temp_dir.h"
#endif

namespace kelloma::testing {

#ifdef _WIN32

std::string standInProgram(const std::string& name, const std::string& target,
                           const std::string& dir) {
#ifndef KELLOMA_TEST_LAUNCHER
  throw std::runtime_error("the test launcher (kelloma-test-launcher) was not built");
#else
  static const TempDir ownFolder;
  std::string folder = dir.empty() ? ownFolder.path() : dir;
  std::string program = folder + "/" + name + ".exe";
  std::filesystem::copy_file(fsPath(KELLOMA_TEST_LAUNCHER), fsPath(program),
                             std::filesystem::copy_options::overwrite_existing);
  std::string linuxProgram = target;
  for (auto& c : linuxProgram) {
    if (c == '/') c = '\\';
  }
  auto written = writeFileAtomic(folder + "/" + name + ".relay", linuxProgram + "\n");
  if (!written.ok()) throw std::runtime_error(written.error().message());
  return program;
#endif
}

#else

std::string standInProgram(const std::string&, const std::string& target, const std::string&) {
  return target;
}

#endif

}  // namespace kelloma::testing
