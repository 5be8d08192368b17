/*
 * Builds the launch description of an engine program, making its path absolute first because the
 * working directory is derived from that path.
 */
#include "subtitles/engine_process.h"

#include <filesystem>

#include "platform/fs_path.h"
#include "util/paths.h"

namespace kelloma {

std::string absolutePath(const std::string& path) {
  if (path.empty() || isAbsolutePath(path)) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(fsPath(path), ec);
  // On failure the path comes back as given, still relative.
  return ec ? path : cleanPath(pathText(abs));
}

ProcessSpec engineProcessSpec(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv.push_back(absolutePath(program));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workingDir = dirName(spec.argv[0]);
  return spec;
}

}  // namespace kelloma
