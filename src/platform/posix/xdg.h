// Pieces of the freedesktop.org conventions that the POSIX desktop helpers share.
#pragma once

#include <string>

#include "util/result.h"

namespace kelloma {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty without a home directory.
std::string xdgConfigHome();

// Where the autostart entry lives: <config home>/autostart/kelloma-server.desktop.
std::string autostartEntryPath();

// The desktop entry that starts exePath without arguments at logon. Fails for a path that a
// desktop entry cannot hold (control characters).
Result<std::string> autostartEntryText(const std::string& exePath);

// Hands target (a URL or a path) to xdg-open, detached: the call does not wait for the program
// that opens it. Fails when xdg-open is missing or cannot be started.
Status openWithDesktopOpener(const std::string& target);

}  // namespace kelloma
