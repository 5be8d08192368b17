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
  std::function<void()> onQuit;             // the quit item; the loop ends once it returns
};

// Shows the tray icon and menu and runs its loop until the user chooses to quit. Where the
// desktop offers no tray, it waits for the system's quit request (see platform/quit_signals.h)
// instead, which then stands for the quit item.
void runPlatformTray(const TrayOptions& tray);

}  // namespace kelloma
