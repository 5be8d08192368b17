// What the tray shows: the menu's items in both languages, the tip and the dashboard address. The
// platform tray (platform/tray.h) draws these and calls the actions it was given on the user's
// choice.
#pragma once

#include <string>
#include <vector>

#include "platform/tray.h"

namespace kelloma {

// The menu in display order: open dashboard, autostart (checked when on), rescan, a separator,
// quit; labels in Chinese or English.
std::vector<TrayMenuItem> trayMenuItems(bool chinese, bool autostartOn);

// "Kelloma Server · :<port>".
std::string trayTipText(int port);
// "http://127.0.0.1:<port>/".
std::string dashboardURL(int port);

}  // namespace kelloma
