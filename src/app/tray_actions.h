// What the tray's items do to the running server. The platform tray only draws the menu and calls
// back; these are the calls.
#pragma once

#include <functional>

#include "platform/tray.h"

namespace kelloma {

struct Server;

// The autostart item: switches autostart to the opposite of its current state and logs the new
// state; a failure changes nothing and is not reported (the dashboard shows autostart errors).
void trayToggleAutostart(Server& s);

// The rescan item: logs the request and starts probing the library on a task of its own.
void trayRescan(Server& s);

// The tray of the server s: its tip and dashboard address for s.port, the items' actions above,
// and quit calling onQuit. s must outlive the tray.
TrayOptions trayOptions(Server& s, bool openDashboard, std::function<void()> onQuit);

}  // namespace kelloma
