// The command line: -addr, -name, -no-tray, -open, with one or two dashes, values after "=" or
// as the next argument, boolean flags true when given alone.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace kelloma {

struct Flags {
  std::string addr = ":1339";
  std::string name;
  bool noTray = false;
  bool open = false;
};

// How the process must end instead of starting: the text to print on standard error (a problem
// and the usage listing, or the listing alone for help) and the exit status (2 or 0).
struct FlagsExit {
  std::string text;
  int status;
};

std::variant<Flags, FlagsExit> parseFlags(const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace kelloma
