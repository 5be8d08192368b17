// Stand-in ffmpeg, ffprobe and folder-picker (zenity, powershell) scripts in a folder put first on
// the server's search path, for what the real tools do not do on demand: hang, or report what they
// inherited.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelloma::testing {

class StandInTools {
 public:
  // Writes bin/name as an executable script; returns the program that runs it (on Windows the
  // launcher bin/name.exe, see support/stand_in_program.h).
  std::string add(const std::string& name, const std::string& script) const;
  // The folder of the scripts; every run of one mentions it in its command line.
  std::string bin() const { return dir_.sub("bin"); }
  // A search path with the stand-ins first, then the system's own tools.
  std::string pathEnv() const;
  // A file beside the scripts, for them to write to.
  std::string file(const std::string& name) const { return dir_.sub(name); }

 private:
  TempDir dir_;
};

// Python lines that gather, in a list named fds, "NUMBER=TARGET" for each descriptor above the
// standard streams that the running program holds: what a child inherited.
inline constexpr const char* kPythonInheritedDescriptors =
    "import os\n"
    "fds = []\n"
    "for name in os.listdir('/proc/self/fd'):\n"
    "    try:\n"
    "        target = os.readlink('/proc/self/fd/' + name)\n"
    "    except OSError:\n"
    "        continue  # the listing's own handle, closed again\n"
    "    if int(name) > 2:\n"
    "        fds.append(name + '=' + target)\n";

// The lines of a text file; none when it is missing.
std::vector<std::string> readLines(const std::string& path);
// Checks cond every 20 ms until it holds (true) or limit has passed (false). The limit only
// guards against a hang: a healthy server meets the condition far sooner.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kelloma::testing
