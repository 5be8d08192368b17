// The HTTP server's bounds on what clients may hold, in process over real connections: request
// bodies sized per route, the header block, and the number of connections in all and per client
// address.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/reply.h"
#include "robustness/hostile_wire.h"

namespace kelloma {
namespace {

using testing::WireConnection;
using testing::WireReply;

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One reply on a fresh connection to ipv4 for the request bytes; status 0 when none came.
WireReply roundTrip(int port, const std::string& bytes, const std::string& ipv4 = "127.0.0.1") {
  WireConnection conn(port, ipv4);
  conn.send(bytes);
  auto replies = conn.readReplies(1);
  return replies.empty() ? WireReply{} : replies[0];
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("/ping", [](const Request&, Response& w) { writeJSON(w, json{{"ok", true}}); });
    router.handle(
        "/small",
        [](const Request& req, Response& w) {
          writeJSON(w, json{{"got", req.body.size()}});
        },
        16);
    // Holds its connection until the test lets it go.
    router.handle("/hold", [this](const Request&, Response& w) {
      held.count_down();
      release.wait();
      writeJSON(w, json{{"ok", true}});
    });
    // Every interface, so that a connection to the machine's LAN address comes from an address
    // other than loopback.
    auto listened = HttpServer::listen(":0");
    ASSERT_TRUE(listened.ok());
    server = std::move(*listened);
    port = server->localPort();
    serving = std::thread([this] { server->serve(router); });
  }
  void TearDown() override {
    if (!release.try_wait()) release.count_down();
    server->close();
    serving.join();
  }

  Router router;
  std::latch held{4};
  std::latch release{1};
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
};

TEST_F(ConnectionLimitsTest, BodiesAreTakenOnlyWhereTheRouteTakesThem) {
  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"a body at the route's limit", post("/small", std::string(16, 'x')), 200},
      {"a body over the route's limit", post("/small", std::string(17, 'x')), 413},
      {"no body where none is taken", "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       200},
      {"a body where none is taken", post("/ping", "x"), 413},
      {"a body for a path outside the table", post("/elsewhere", "x"), 413},
      {"a body announced but never sent", "POST /ping HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n",
       413},
      {"a chunked body over the limit",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') +
           "\r\n0\r\n\r\n",
       413},
      {"a chunked body within it",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678"
       "\r\n0\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(port, c.request);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 413) {
      EXPECT_EQ(r.body, "request body too large\n");
    }
  }
}

// Cookies of other local web apps make large header blocks; the limit is 1 MiB for the block,
// whether it holds many fields or one long one.
TEST_F(ConnectionLimitsTest, HeaderBlocksUpToOneMebibyte) {
  auto withFields = [](size_t count, size_t size) {
    std::string s = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t i = 0; i < count; ++i) {
      s += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'c') + "\r\n";
    }
    return s + "\r\n";
  };
  struct Case {
    const char* name;
    size_t count, size;
    int want;
  } cases[] = {
      {"a cookie-sized field", 1, 16 << 10, 200},
      {"a field over 64 KiB", 1, 70000, 200},
      {"a field just under 1 MiB", 1, (1 << 20) - 1024, 200},
      {"a field of 1 MiB", 1, 1 << 20, 431},
      {"a block just under 1 MiB", 17, 60000, 200},
      {"a block over 1 MiB", 18, 60000, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(port, withFields(c.count, c.size));
    EXPECT_EQ(r.status, c.want) << r.body;
  }
  EXPECT_EQ(roundTrip(port, kPing).status, 200);
}

TEST_F(ConnectionLimitsTest, OneLanAddressGetsItsShareAndLoopbackIsNotCounted) {
  std::string lan = testing::lanAddressOfThisMachine();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  server->setConnectionLimits({.total = 100, .perAddress = 3, .loopbackReserve = 0});
  std::vector<std::unique_ptr<WireConnection>> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<WireConnection>(port, lan));
  auto refused = roundTrip(port, kPing, lan);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  // Loopback callers share one address and are not held to a share of it.
  std::vector<std::unique_ptr<WireConnection>> local;
  for (int i = 0; i < 10; ++i) local.push_back(std::make_unique<WireConnection>(port));
  EXPECT_EQ(roundTrip(port, kPing).status, 200);
  // A place given back is taken again.
  mine.pop_back();
  auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
  int status = 0;
  while ((status = roundTrip(port, kPing, lan).status) != 200 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// When every place is taken, the connection that has waited longest for a request makes room.
TEST_F(ConnectionLimitsTest, IdleConnectionsMakeRoomForNewOnes) {
  server->setConnectionLimits({.total = 4, .perAddress = 100, .loopbackReserve = 0});
  std::vector<std::unique_ptr<WireConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<WireConnection>(port));
    ASSERT_TRUE(idle.back()->send(kPing));
    ASSERT_EQ(idle.back()->readReplies(1).size(), 1u);
  }
  // A connection whose reply the client has read may not yet be back waiting on the server's
  // side; until it is, a newcomer finds no idle place and is refused, so it tries again.
  std::vector<std::unique_ptr<WireConnection>> newcomers;
  for (int i = 0; i < 3; ++i) {
    auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < until) {
      newcomers.push_back(std::make_unique<WireConnection>(port));
      newcomers.back()->send(kPing);
      auto replies = newcomers.back()->readReplies(1);
      status = replies.empty() ? 0 : replies[0].status;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200) << i;
  }
  // The three that waited longest gave their places; the one left still serves.
  int alive = 0;
  for (auto& conn : idle) {
    conn->send(kPing);
    alive += conn->readReplies(2).size() == 2 ? 1 : 0;
  }
  EXPECT_EQ(alive, 1);
}

// Strangers that hold every place with requests in progress get a refusal; the machine's own
// browser still gets in through the places kept for loopback.
TEST_F(ConnectionLimitsTest, BusyServerRefusesStrangersButAnswersLoopback) {
  std::string lan = testing::lanAddressOfThisMachine();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  server->setConnectionLimits({.total = 4, .perAddress = 100, .loopbackReserve = 1});
  std::vector<std::unique_ptr<WireConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<WireConnection>(port, lan));
    ASSERT_TRUE(busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  held.wait();
  EXPECT_EQ(roundTrip(port, kPing, lan).status, 503);
  EXPECT_EQ(roundTrip(port, kPing).status, 200);
  release.count_down();
  for (auto& conn : busy) EXPECT_EQ(conn->readReplies(1).size(), 1u);
}

}  // namespace
}  // namespace kelloma
