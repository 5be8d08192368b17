// No tray window yet: the server runs until the system asks it to end, like where the desktop
// has no tray.
#include "platform/tray.h"
#include "platform/browser.h"
#include "platform/quit_signals.h"

namespace kelloma {

void runPlatformTray(const TrayOptions& tray) {
  if (tray.openDashboard) (void)openURLInBrowser(tray.dashboardURL);
  waitForQuitSignal();
  tray.onQuit();
}

}  // namespace kelloma
