#include "support/stand_in_tools.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace kelloma::testing {

std::string StandInTools::add(const std::string& name, const std::string& script) const {
  std::string path = dir_.write("bin/" + name, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelloma::testing
