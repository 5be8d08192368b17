#include "platform/desktop.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "admin/activity_log.h"
#include "api/server.h"
#include "app/tray_actions.h"
#include "platform/file_io.h"
#include "platform/process_runner.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

TEST(TrayRescan, LogsAndStartsProbing) {
  testing::TempDir tmp;
  testing::makeVideo(tmp.mkdir("lib") + "/clip.mp4", 1, 64, 36);
  Server s(tmp.mkdir("data"), {"", findExecutable("ffprobe")});
  s.config.apply(false, "", {{"m", "M", tmp.sub("lib")}}, std::nullopt, {});
  trayRescan(s);
  auto logs = s.log.snapshot();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Msg, "从托盘触发媒体库扫描");
  // The rescan probes the library in the background; its result lands in the stored metadata.
  json meta;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!meta.contains("m/clip.mp4") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto text = readFile(s.config.dataDir() + "/meta.json");
    if (text) meta = json::parse(*text, nullptr, false);
  }
  ASSERT_TRUE(meta.contains("m/clip.mp4")) << meta.dump();
  EXPECT_EQ(meta["m/clip.mp4"]["width"], 64);
}

// Linux gives no portable signal of a full-screen program, and Wine answers the Windows query
// with a state in which the user takes notifications.
TEST(Fullscreen, NeverBusyOnThisPlatform) { EXPECT_FALSE(isUserBusyFullscreen()); }

}  // namespace
}  // namespace kelloma
