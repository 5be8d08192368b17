// The tray: runs on the main thread until the user quits.
#pragma once

namespace kelloma {

struct Server;

// Shows the tray icon and menu and runs its loop until the user chooses to quit; openDashboard
// opens the dashboard once at start. Where the desktop offers no tray, it waits for SIGINT or
// SIGTERM instead, which then stand for the quit item.
void runPlatformTray(Server& s, bool openDashboard);

// Call first thing in main, before any thread starts, so that the quit signals reach the tray's
// wait rather than ending the process.
void prepareTraySignals();

}  // namespace kelloma
