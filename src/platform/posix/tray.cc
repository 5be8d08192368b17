#include <signal.h>

#include "app/server.h"
#include "platform/browser.h"
#include "platform/tray.h"
#include "platform/tray_menu.h"

namespace kelloma {
namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareTraySignals() {
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runPlatformTray(Server& s, bool openDashboard) {
  if (openDashboard) (void)openURLInBrowser(dashboardURL(s.port));
  sigset_t set = quitSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace kelloma
