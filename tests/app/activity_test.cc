/*
 * Checks the activity log a Server keeps and the client tracking that writes to it. Each test
 * builds its own Server, feeds it log lines or client calls, then reads back what was logged.
 * Times are passed in as points counted from t0, so minutes of silence are tested without waiting.
 */
#include <gtest/gtest.h>

#include "app/activity_log.h"
#include "app/client_tracking.h"
#include "support/log_messages.h"

namespace kelloma {
namespace {

using std::chrono::seconds;

using testing::logMessages;

TEST(ActivityLogTest, KeepsTheNewest60LinesWithTheirClockTime) {
  Server s;
  for (int i = 1; i <= 61; ++i) addLog(s, "line " + std::to_string(i));
  auto logs = snapshotLogs(s);
  ASSERT_EQ(logs.size(), 60u);
  EXPECT_EQ(logs.front().Msg, "line 2");
  EXPECT_EQ(logs.back().Msg, "line 61");
  ASSERT_EQ(logs.back().Time.size(), 8u);
  EXPECT_EQ(logs.back().Time[2], ':');
  EXPECT_EQ(logs.back().Time[5], ':');
}

TEST(ClientTrackingTest, AnnouncesNewAddressesAndReturnsAfterSilence) {
  Server s;
  auto t0 = std::chrono::system_clock::now();
  recordClientActivityAt(s, "192.168.1.50", "ping", t0);
  recordClientActivityAt(s, "192.168.1.50", "list", t0 + seconds(60));
  // Silence counts from the latest call, not from the last announcement: 360 - 60 = 300 stays
  // quiet but moves the mark, so 661 - 360 = 301 announces again.
  recordClientActivityAt(s, "192.168.1.50", "list", t0 + seconds(360));  // exactly 300 later
  recordClientActivityAt(s, "192.168.1.50", "list", t0 + seconds(661));  // 301 later
  recordClientActivityAt(s, "192.168.1.51", "play", t0 + seconds(662));
  // Silent for 2 seconds only, yet announced: another address called in between.
  recordClientActivityAt(s, "192.168.1.50", "subs", t0 + seconds(663));
  EXPECT_EQ(logMessages(s), (std::vector<std::string>{
                                "Quest 头显已连接 (192.168.1.50 · ping)",
                                "Quest 头显已连接 (192.168.1.50 · list)",
                                "Quest 头显已连接 (192.168.1.51 · play)",
                                "Quest 头显已连接 (192.168.1.50 · subs)",
                            }));
}

TEST(ClientTrackingTest, LoopbackCallersAreNoHeadset) {
  Server s;
  Request req;
  for (const char* peer : {"127.0.0.1:4000", "[::1]:4000", "[::ffff:127.0.0.1]:4000"}) {
    req.peer = peer;
    recordClientActivity(s, req, "ping");
  }
  EXPECT_TRUE(logMessages(s).empty());
  EXPECT_EQ(s.lastClientIP, "");
  // The address is stored without its brackets and port.
  req.peer = "[fe80::5]:4000";
  recordClientActivity(s, req, "ping");
  EXPECT_EQ(s.lastClientIP, "fe80::5");
}

}  // namespace
}  // namespace kelloma
