// The tray: runs on the main thread until the user quits.
#pragma once

namespace kelloma {

struct Server;

// Shows the tray icon and menu and runs its loop until the user chooses to quit; openDashboard
// opens the dashboard once at start. Where the desktop offers no tray, it waits for the system's
// quit request (see platform/quit_signals.h) instead, which then stands for the quit item.
void runPlatformTray(Server& s, bool openDashboard);

}  // namespace kelloma
