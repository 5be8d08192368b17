/*
 * Puts scripts where a program under test finds them before the real tools, and offers helpers to
 * read what they wrote and to wait for an effect.
 */
#include "support/stand_in_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs_path.h"
#include "support/stand_in_program.h"

namespace kelloma::testing {

std::string StandInTools::add(const std::string& name, const std::string& script) const {
  std::string path = dir_.write("bin/" + name, script);
  namespace fs = std::filesystem;
  // A written file is not executable by itself; on Linux the script is started directly and needs
  // these bits.
  fs::permissions(fsPath(path), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  return standInProgram(name, path, bin());
}

std::string StandInTools::pathEnv() const {
#ifdef _WIN32
  const char* system = std::getenv("PATH");
  return bin() + ";" + (system ? system : "");
#else
  return bin() + ":/usr/bin:/bin";
#endif
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A last line without a newline still counts, and a file that cannot be opened fails the first
  // read, giving an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // Tested after cond, so even a zero limit checks the condition once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelloma::testing
