/*
 * Supplies the tray's texts from its arguments alone, keeping no state, so a change of language or
 * autostart shows only when the items are built again.
 */
#include "app/tray_menu.h"

#include <fmt/format.h>

namespace kelloma {

std::vector<TrayMenuItem> trayMenuItems(bool chinese, bool autostartOn) {
  auto text = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  // The row with id 0 and an empty label is the separator; its last flag marks it as one.
  return {
      {kTrayOpenDashboard, text("打开 Kelloma 管理界面", "Open Kelloma Dashboard")},
      {kTrayToggleAutostart, text("开机自动启动", "Start with Windows"), autostartOn},
      {kTrayRescan, text("重新扫描媒体库", "Rescan Media Library")},
      {0, "", false, true},
      {kTrayQuit, text("退出 Kelloma Server", "Quit Kelloma Server")},
  };
}

std::string trayTipText(int port) { return fmt::format("Kelloma Server · :{}", port); }

std::string dashboardURL(int port) { return fmt::format("http://127.0.0.1:{}/", port); }

}  // namespace kelloma
