// The tray: runs on the main thread until the user quits.
#pragma once

#include <functional>
#include <string>

namespace kelloma {

// What the tray shows and what its items do. The tray builds its menu from trayMenuItems
// (platform/tray_menu.h) in the desktop's language; every callback runs on the tray's thread.
struct TrayOptions {
  std::string tipText;       // shown over the icon
  std::string dashboardURL;  // opened by the first item, and once at start when asked
  bool openDashboard = false;
  std::function<bool()> autostartOn;        // the autostart item's check mark, read when shown
  std::function<void()> onToggleAutostart;  // the autostart item
  std::function<void()> onRescan;           // the rescan item
  // Called once as the tray ends (the quit item, the system's quit request, the end of the user's
  // session), after the icon is gone; the tray returns once it has returned.
  std::function<void()> onQuit;
};

// Shows the tray icon and menu and runs its loop on the calling thread (the one that receives the
// window's messages) until the user chooses to quit or the system asks the process to end (see
// platform/quit_signals.h). Where the desktop offers no tray, it waits for the system's quit
// request alone. Every callback of tray must be set.
void runPlatformTray(const TrayOptions& tray);

}  // namespace kelloma
