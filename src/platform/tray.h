// The tray: runs on the main thread until the user quits. It shows what it is given (the icon,
// the tip, the menu's items) and calls back on the user's choice; what the items say and do is
// the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelloma {

// The ids of the menu's items, which the tray's window receives as commands.
enum TrayMenuID : int {
  kTrayOpenDashboard = 1001,
  kTrayToggleAutostart = 1002,
  kTrayRescan = 1003,
  kTrayQuit = 1004,
};

struct TrayMenuItem {
  int ID = 0;  // 0 for the separator
  std::string Label;
  bool Checked = false;
  bool Separator = false;
};

// What the tray shows and what its items do; every callback runs on the tray's thread.
struct TrayOptions {
  std::string tipText;  // shown over the icon
  std::string
      dashboardURL;  // opened by the first item and a left click, and once at start when asked
  bool openDashboard = false;
  std::string iconPNG;  // the icon as a square PNG image of iconSize pixels; no image when empty
  int iconSize = 0;
  // The menu in display order, asked for each time it shows: chinese when the desktop's language
  // is any Chinese.
  std::function<std::vector<TrayMenuItem>(bool chinese)> menuItems;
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
