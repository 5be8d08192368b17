/*
 * Turns the tray's menu choices into calls on the running server. The options record carries
 * callbacks that keep a reference to the server, while the tip and the address are fixed from the
 * port when the record is built. Both actions can therefore run at any later time and act on the
 * current state.
 */
#include "app/tray_actions.h"

#include "admin/activity_log.h"
#include "api/server.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "library/media_cache.h"
#include "platform/desktop.h"

namespace kelloma {

void trayToggleAutostart(Server& s) {
  bool wasOn = getAutostartEnabled();
  if (!setAutostartEnabled(!wasOn)) return;
  // wasOn is the state before the switch, so true logs that autostart was turned off.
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
  tray.iconPNG = kellomaTrayIconPNG();
  tray.iconSize = kTrayIconSize;
  // Autostart is queried at each request for the items, so the tick follows changes made
  // elsewhere.
  tray.menuItems = [](bool chinese) { return trayMenuItems(chinese, getAutostartEnabled()); };
  tray.onToggleAutostart = [&s] { trayToggleAutostart(s); };
  tray.onRescan = [&s] { trayRescan(s); };
  tray.onQuit = std::move(onQuit);
  return tray;
}

}  // namespace kelloma
