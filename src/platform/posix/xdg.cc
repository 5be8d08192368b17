#include "platform/posix/xdg.h"

#include <cstdlib>

#include "platform/process_runner.h"
#include "platform/user_dirs.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// One argument of an Exec line: quoted, with the characters that are special inside quotes
// escaped and "%" doubled so it is not read as a field code.
std::string quoteExecArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The string-value escape of desktop entries, applied over the quoting: each backslash doubles.
std::string escapeDesktopValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string xdgConfigHome() {
  if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && isAbsolutePath(env)) {
    return cleanPath(env);
  }
  std::string home = homeDirectory();
  return home.empty() ? "" : joinPath(home, ".config");
}

std::string autostartEntryPath() {
  std::string config = xdgConfigHome();
  return config.empty() ? "" : joinPath(config, "autostart/kelloma-server.desktop");
}

Result<std::string> autostartEntryText(const std::string& exePath) {
  for (char c : exePath) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("the executable path cannot be written to an autostart entry");
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelloma Server\n"
         "Exec=" +
         escapeDesktopValue(quoteExecArgument(exePath)) +
         "\n"
         "Terminal=false\n";
}

Status openWithDesktopOpener(const std::string& target) {
  std::string opener = findExecutable("xdg-open");
  if (opener.empty()) return Error("xdg-open not found");
  auto child = ChildProcess::start({{opener, target}, "", OutputCapture::kDiscard});
  if (!child) return child.error();
  child->detach();
  return Status::Ok();
}

}  // namespace kelloma
