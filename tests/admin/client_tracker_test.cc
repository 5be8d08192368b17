/*
 * Feeds a tracker requests with made-up times, then reads back what it wrote to the activity log
 * and which client it remembers as the last.
 */
#include "admin/client_tracker.h"

#include <gtest/gtest.h>

#include "support/log_messages.h"

namespace kelloma {
namespace {

using std::chrono::seconds;

using testing::logMessages;

TEST(ClientTrackingTest, AnnouncesNewAddressesAndReturnsAfterSilence) {
  ActivityLog log;
  ClientTracker clients(log);
  auto t0 = std::chrono::system_clock::now();
  clients.record("192.168.1.50", "ping", t0);
  clients.record("192.168.1.50", "list", t0 + seconds(60));
  clients.record("192.168.1.50", "list", t0 + seconds(360));  // exactly 300 later
  // The gap runs from the latest request, not the first: 661 - 360 = 301, so the address is
  // announced again.
  clients.record("192.168.1.50", "list", t0 + seconds(661));  // 301 later
  clients.record("192.168.1.51", "play", t0 + seconds(662));
  // Only 2 seconds after its own last request, yet announced, because another address called in
  // between.
  clients.record("192.168.1.50", "subs", t0 + seconds(663));
  EXPECT_EQ(logMessages(log), (std::vector<std::string>{
                                  "Quest 头显已连接 (192.168.1.50 · ping)",
                                  "Quest 头显已连接 (192.168.1.50 · list)",
                                  "Quest 头显已连接 (192.168.1.51 · play)",
                                  "Quest 头显已连接 (192.168.1.50 · subs)",
                              }));
  EXPECT_EQ(clients.lastClientIP(), "192.168.1.50");
  EXPECT_EQ(clients.lastClientSeen(), t0 + seconds(663));
}

}  // namespace
}  // namespace kelloma
