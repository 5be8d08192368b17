// Clients that stall while sending a request, against the HTTP server in process with a short
// request deadline: the server cuts them off and keeps serving, while a slow reader of a reply is
// left alone.
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/reply.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"

namespace kelloma {
namespace {

using testing::WireConnection;

class HostileDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("/ping", [](const Request&, Response& w) { writeJSON(w, json{{"ok", true}}); });
    router.handle("/stream", [](const Request&, Response& w) {
      w.streamLength = 64 << 20;
      w.stream = [](char* buf, size_t cap) {
        std::fill(buf, buf + cap, 's');
        return cap;
      };
    });
    auto listened = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(listened.ok());
    server = std::move(*listened);
    server->setRequestTimeout(std::chrono::milliseconds(300));
    port = server->localPort();
    serving = std::thread([this] { server->serve(router); });
  }
  void TearDown() override {
    server->close();
    serving.join();
  }

  Router router;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
};

TEST_F(HostileDeadlineTest, StalledRequestsAreCutOff) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request line", "GET /pi"},
      {"headers without their end", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body that never comes",
       "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"},
      {"an idle keep-alive connection after a request",
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireConnection conn(port);
    ASSERT_TRUE(conn.send(c.bytes));
    EXPECT_TRUE(conn.readUntilClosed()) << "a stalled connection stayed open";
    // Others are served all the while and afterwards.
    EXPECT_EQ(testing::httpGet(port, "/ping").status, 200);
  }
}

// The deadline bounds receiving a request, not sending the reply: a player that pauses reading a
// stream for longer than the deadline carries on where it stopped.
TEST_F(HostileDeadlineTest, SlowReaderOfAReplyIsNotCutOff) {
  WireConnection conn(port);
  ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  size_t first = conn.readAtLeast(1 << 20).size();
  ASSERT_GE(first, size_t{1} << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // three deadlines
  EXPECT_GE(conn.readAtLeast(first + (8 << 20)).size(), first + (8 << 20));
  EXPECT_FALSE(conn.peerClosed());
}

}  // namespace
}  // namespace kelloma
