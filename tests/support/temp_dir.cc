/*
 * Owns a temporary folder for the lifetime of an object and fills it with files and folders for
 * tests.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <stdexcept>

#include "platform/fs_path.h"
#include "platform/temp_files.h"

namespace kelloma::testing {

TempDir::TempDir() {
  auto made = makeTempDir("kelloma-test-");
  if (!made) throw std::runtime_error(made.error().message());
  path_ = *made;
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::string full = sub(rel);
  std::filesystem::create_directories(fsPath(full).parent_path());
  // The unnamed stream closes at the end of this statement, so the content is written out before
  // the path is returned. Binary mode keeps newlines as given on Windows.
  std::ofstream(fsPath(full), std::ios::binary) << content;
  return full;
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string full = sub(rel);
  std::filesystem::create_directories(fsPath(full));
  return full;
}

}  // namespace kelloma::testing
