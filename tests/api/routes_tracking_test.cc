#include <gtest/gtest.h>

#include "admin/client_tracker.h"
#include "api/routes.h"
#include "support/log_messages.h"

namespace kelloma {
namespace {

using testing::logMessages;

// The route wrapper decides who counts as a headset: loopback callers never do.
TEST(ClientTrackingTest, LoopbackCallersAreNoHeadset) {
  ActivityLog log;
  ClientTracker clients(log);
  int handled = 0;
  Handler h = tracked(clients, "ping", [&](const Request&, Response&) { ++handled; });
  Request req;
  Response w;
  for (const char* peer : {"127.0.0.1:4000", "[::1]:4000", "[::ffff:127.0.0.1]:4000"}) {
    req.peer = peer;
    h(req, w);
  }
  EXPECT_TRUE(logMessages(log).empty());
  EXPECT_EQ(clients.lastClientIP(), "");
  req.peer = "[fe80::5]:4000";
  h(req, w);
  EXPECT_EQ(clients.lastClientIP(), "fe80::5");
  EXPECT_EQ(handled, 4);
}

}  // namespace
}  // namespace kelloma
