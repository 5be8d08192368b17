/*
 * Checks the tray menu's entries in Chinese and English, and the tip and dashboard address built
 * from a port.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

// The first argument picks Chinese, the second sets the autostart check mark. Ids and order must
// not depend on the language.
TEST(TrayMenu, ItemsInBothLanguages) {
  auto zh = trayMenuItems(true, false);
  auto en = trayMenuItems(false, true);
  ASSERT_EQ(zh.size(), 5u);
  ASSERT_EQ(en.size(), 5u);
  // The separator takes up a place of its own, index 3, with id 0 and an empty label.
  const int ids[] = {1001, 1002, 1003, 0, 1004};
  const char* zhLabels[] = {"打开 Kelloma 管理界面", "开机自动启动", "重新扫描媒体库", "",
                            "退出 Kelloma Server"};
  const char* enLabels[] = {"Open Kelloma Dashboard", "Start with Windows", "Rescan Media Library",
                            "", "Quit Kelloma Server"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(zh[i].ID, ids[i]);
    EXPECT_EQ(en[i].ID, ids[i]);
    EXPECT_EQ(zh[i].Label, zhLabels[i]);
    EXPECT_EQ(en[i].Label, enLabels[i]);
    EXPECT_EQ(zh[i].Separator, i == 3);
    EXPECT_FALSE(zh[i].Checked);
    EXPECT_EQ(en[i].Checked, i == 1) << "only the autostart item carries the check mark";
  }
}

TEST(TrayMenu, TipAndDashboardAddress) {
  EXPECT_EQ(trayTipText(1339), "Kelloma Server · :1339");
  EXPECT_EQ(dashboardURL(8080), "http://127.0.0.1:8080/");
}

}  // namespace
}  // namespace kelloma
