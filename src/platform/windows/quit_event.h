// The system's quit request as a Windows event, for loops that wait on more than it (the tray's
// message loop waits on it beside its window messages).
#pragma once

#include <windows.h>

namespace kelloma {

// A manual-reset event, signalled from the first quit request on (console Ctrl+C, Ctrl+Break,
// close, logoff or shutdown, or requestQuit in platform/quit_signals.h) and never reset. The
// handle lives as long as the process; do not close it.
HANDLE quitRequestEvent();

}  // namespace kelloma
