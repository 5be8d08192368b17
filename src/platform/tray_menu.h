// What the tray shows and does, apart from any window system: the menu's items in both
// languages, the tip, the dashboard address and the actions of the autostart and rescan items.
// A platform tray draws these and calls the actions on the user's choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelloma {

struct Server;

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

// The autostart item: switches autostart to the opposite of its current state and logs the new
// state; a failure changes nothing and is not reported (the dashboard shows autostart errors).
void trayToggleAutostart(Server& s);

// The rescan item: logs the request and starts probing the library on a task of its own.
void trayRescan(Server& s);

}  // namespace kelloma
