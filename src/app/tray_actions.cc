#include "app/tray_actions.h"

#include "api/server.h"
#include "library/media_cache.h"
#include "platform/desktop.h"
#include "platform/tray_menu.h"
#include "util/activity_log.h"

namespace kelloma {

void trayToggleAutostart(Server& s) {
  bool wasOn = getAutostartEnabled();
  if (!setAutostartEnabled(!wasOn)) return;
  s.log.add(wasOn ? "已关闭 Windows 开机自启" : "已开启 Windows 开机自启");
}

void trayRescan(Server& s) {
  s.log.add("从托盘触发媒体库扫描");
  s.media.startPrewarm(s.config.snapshotRoots());
}

TrayOptions trayOptions(Server& s, bool openDashboard, std::function<void()> onQuit) {
  TrayOptions tray;
  tray.tipText = trayTipText(s.port);
  tray.dashboardURL = dashboardURL(s.port);
  tray.openDashboard = openDashboard;
  tray.autostartOn = [] { return getAutostartEnabled(); };
  tray.onToggleAutostart = [&s] { trayToggleAutostart(s); };
  tray.onRescan = [&s] { trayRescan(s); };
  tray.onQuit = std::move(onQuit);
  return tray;
}

}  // namespace kelloma
