/*
 * Reads the arguments left to right into a Flags record, or stops at the first problem or help
 * request with the text and status to exit with. A flag given twice keeps its last value.
 */
#include "app/flags.h"

#include <optional>

#include <fmt/format.h>

namespace kelloma {
namespace {

std::string usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -addr string\n"
      "    \tlisten address (default \":1339\")\n"
      "  -name string\n"
      "    \tserver display name\n"
      "  -no-tray\n"
      "    \trun headless without system tray\n"
      "  -open\n"
      "    \topen dashboard in browser on startup\n",
      program);
}

// The values a boolean flag accepts after "=".
std::optional<bool> parseBool(const std::string& v) {
  // Only these spellings count: "yes" or "tRUE" gives nothing, which the caller reports as an
  // error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Flags, FlagsExit> parseFlags(const std::string& program,
                                          const std::vector<std::string>& args) {
  Flags flags;
  auto fail = [&](const std::string& problem) {
    return FlagsExit{problem + "\n" + usage(program), 2};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" also ends the flags; whatever follows is not read and raises no error.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string body = arg.substr(dashes);
    // Refuses "---x", whose body is "-x", and "-=x", which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    size_t eq = body.find('=');
    // "-addr=:80" gives the name "addr" and the value ":80". Only the first "=" splits, so a value
    // may hold more of them.
    std::string name = body.substr(0, eq);
    bool hasValue = eq != std::string::npos;
    std::string value = hasValue ? body.substr(eq + 1) : "";
    // Acts as soon as it is reached, so a bad flag before it still fails with status 2, while one
    // after it goes unseen.
    if (name == "h" || name == "help") return FlagsExit{usage(program), 0};
    if (name == "no-tray" || name == "open") {
      bool on = true;
      // A boolean never takes the next argument: in "-open false" the word "false" ends the flags
      // and open stays true.
      if (hasValue) {
        auto b = parseBool(value);
        if (!b) {
          return fail(
              fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
        }
        on = *b;
      }
      (name == "no-tray" ? flags.noTray : flags.open) = on;
      continue;
    }
    if (name != "addr" && name != "name") {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // Takes the next argument whatever it looks like: "-name -open" sets the name to "-open".
      // "-name=" counts as having a value, the empty one.
      value = args[++i];
    }
    (name == "addr" ? flags.addr : flags.name) = value;
  }
  return flags;
}

}  // namespace kelloma
