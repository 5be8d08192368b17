// Desktop services the server asks of the operating system: the full-screen test, starting with
// the user's session, opening a folder in the file manager and a native folder picker. Every
// helper may be called from any thread and keeps no state.
#pragma once

#include <stop_token>
#include <string>

#include "util/result.h"

namespace kelloma {

// True while the user runs a full-screen program or a presentation; false where the system gives
// no such signal.
bool isUserBusyFullscreen();

// True when an autostart entry for this server exists and is not empty, whichever executable it
// names.
bool getAutostartEnabled();
// Enabled: writes the entry that starts the running executable, without arguments, at logon.
// Disabled: removes it; removing an absent entry succeeds.
Status setAutostartEnabled(bool enabled);

// Tells the user of a desktop program that it cannot start, and why, in a message box that waits
// to be closed (Windows). Where a program started from a desktop has no such box, the caller's
// process log line is all there is, and this does nothing.
void showStartupError(const std::string& text);

// Opens dir in the file manager without waiting for it. Fails only when no opener can be started.
Status openFolderInOS(const std::string& dir);

inline constexpr const char* kFolderPickerTitle = "选择要添加到 Kelloma 的视频目录";

// Shows the folder picker titled "选择要添加到 Kelloma 的视频目录" and blocks until it closes or
// stop fires, which closes it. Returns the chosen folder, or empty text when the user cancelled.
// Fails when no picker can be shown, and when it was stopped.
Result<std::string> pickFolderDialog(std::stop_token stop = {});

}  // namespace kelloma
