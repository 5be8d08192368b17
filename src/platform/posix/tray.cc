#include "platform/tray.h"
#include "api/server.h"
#include "platform/browser.h"
#include "platform/quit_signals.h"
#include "platform/tray_menu.h"

namespace kelloma {

void runPlatformTray(Server& s, bool openDashboard) {
  if (openDashboard) (void)openURLInBrowser(dashboardURL(s.port));
  waitForQuitSignal();
}

}  // namespace kelloma
