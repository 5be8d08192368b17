// What the tray shows, apart from any window system: the menu's items in both languages, the tip
// and the dashboard address. A platform tray draws these and calls the actions it was given
// (platform/tray.h) on the user's choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelloma {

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

// True when a Windows user-interface language id (LANGID) is any Chinese: its primary language,
// the low 10 bits, is 4.
bool trayLanguageIsChinese(uint16_t langID);

// The menu in display order: open dashboard, autostart (checked when on), rescan, a separator,
// quit; labels in Chinese or English.
std::vector<TrayMenuItem> trayMenuItems(bool chinese, bool autostartOn);

// "Kelloma Server · :<port>".
std::string trayTipText(int port);
// "http://127.0.0.1:<port>/".
std::string dashboardURL(int port);

}  // namespace kelloma
