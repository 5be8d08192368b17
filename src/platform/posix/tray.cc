/*
 * Opens the dashboard if asked, then blocks until a quit signal and calls onQuit.
 */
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
