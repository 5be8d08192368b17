#include "discovery/discovery_responder.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "config/config_store.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A UDP socket on 127.0.0.1 playing the headset.
class Headset {
 public:
  Headset() : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  void send(int port, const std::string& text) {
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(text),
                  udp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), 0,
                  ec);
  }
  // The next datagram, or nothing within waitMs.
  std::optional<std::string> receive(int waitMs) {
    char buf[1024];
    std::optional<std::string> got;
    io_.restart();
    sock_.async_receive(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      if (!ec) got = std::string(buf, n);
    });
    io_.run_for(std::chrono::milliseconds(waitMs));
    if (!io_.stopped()) {
      // Nothing came in time: the receive is cancelled and its handler still runs.
      boost::system::error_code ec;
      sock_.cancel(ec);
      io_.restart();
      io_.run();
    }
    return got;
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

// Replies on loopback are queued at the moment they are sent and the responder answers in
// arrival order, so once the reply to a final valid probe is in, any reply to an earlier datagram
// would already be waiting.
constexpr int kReplyWaitMs = 3000;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.setHostName("Kelloma-PC"));
    auto started = DiscoveryResponder::start(s, 1339, 0);
    ASSERT_TRUE(started) << started.error().message();
    responder = std::move(*started);
    port = responder->port();
    ASSERT_GT(port, 0);
  }

  testing::TempDir tmp;
  ConfigStore s{tmp.path()};
  std::unique_ptr<DiscoveryResponder> responder;
  int port = 0;
};

TEST_F(DiscoveryTest, ProbeGetsCompactReply) {
  Headset h;
  h.send(port, "KELLOMA_DISCOVER");
  EXPECT_EQ(h.receive(kReplyWaitMs), R"({"app":"kelloma","name":"Kelloma-PC","port":1339})");
}

TEST_F(DiscoveryTest, OnlyTheExactWordIsAnswered) {
  Headset h;
  const std::string misses[] = {
      "kelloma_discover",
      "KELLOMA_DISCOVER?",
      "",
      "KELLOMA",
      "KELLOMA_DISCOVER KELLOMA_DISCOVER",
      std::string("KELLOMA_DISCOVER\0", 17),
      "\xff\xfe\x00\x01",
      "KELLOMA_DISCOVER" + std::string(1000, 'x'),  // longer than the receive buffer
  };
  for (const auto& miss : misses) h.send(port, miss);
  h.send(port, " KELLOMA_DISCOVER\r\n\t ");
  ASSERT_TRUE(h.receive(kReplyWaitMs).has_value());
  h.send(port, "\u3000KELLOMA_DISCOVER\u00a0\n");
  ASSERT_TRUE(h.receive(kReplyWaitMs).has_value()) << "Unicode blanks around the word";
  EXPECT_FALSE(h.receive(0).has_value()) << "a near-miss was answered";
}

TEST_F(DiscoveryTest, NextReplyCarriesChangedHostName) {
  Headset h;
  h.send(port, "KELLOMA_DISCOVER");
  ASSERT_TRUE(h.receive(kReplyWaitMs).has_value());
  ASSERT_TRUE(s.setHostName("客厅 \"PC\""));
  h.send(port, "KELLOMA_DISCOVER");
  EXPECT_EQ(h.receive(kReplyWaitMs), R"({"app":"kelloma","name":"客厅 \"PC\"","port":1339})");
}

TEST_F(DiscoveryTest, EachSenderGetsItsOwnAnswer) {
  Headset a, b;
  a.send(port, "KELLOMA_DISCOVER");
  b.send(port, "KELLOMA_DISCOVER\n");
  EXPECT_TRUE(a.receive(kReplyWaitMs).has_value());
  EXPECT_TRUE(b.receive(kReplyWaitMs).has_value());
  EXPECT_FALSE(a.receive(50).has_value());
  EXPECT_FALSE(b.receive(0).has_value());
}

TEST(DiscoveryReply, AnnouncesTheHttpPortNotTheDiscoveryPort) {
  ConfigStore s("");
  s.apply(false, "Kelloma-PC", {}, std::nullopt, {});
  EXPECT_EQ(discoveryReply(s, 8080), R"({"app":"kelloma","name":"Kelloma-PC","port":8080})");
}

TEST(DiscoveryStart, TakenPortIsLoggedAndSkipped) {
  ConfigStore s("");
  auto first = DiscoveryResponder::start(s, 1339, 0);
  ASSERT_TRUE(first);
  int taken = (*first)->port();

  auto second = DiscoveryResponder::start(s, 1339, taken);
  ASSERT_FALSE(second);
  // The system's own words for why, which the user reads in the log and the page.
  std::string why = second.error().message();
  EXPECT_TRUE(why.starts_with("listen udp4 :" + std::to_string(taken) + ": ")) << why;
  EXPECT_EQ(why.find("Unknown error"), std::string::npos) << why;

  ::testing::internal::CaptureStderr();
  startDiscoveryResponder(s, 1339, taken);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("discovery udp listen skipped: "), std::string::npos) << err;
}

// The real server with the discovery port held by someone else still serves HTTP and says why it
// does not answer probes. The binary has no way to be given another port, so this test holds the
// fixed one itself when it can; when another program holds it, that is the same situation, unless
// that program lets it go while the server starts.
TEST(DiscoveryServer, TakenDiscoveryPortLeavesHttpServing) {
  asio::io_context io;
  udp::socket holder(io, udp::v4());
  boost::system::error_code bindError;
  holder.bind(udp::endpoint(asio::ip::address_v4::any(), kDiscoveryPort), bindError);
  bool heldHere = !bindError;

  testing::ServerProcess server;
  EXPECT_NE(testing::httpGet(server.port(), "/").status, 0);
  bool said = server.stderrText().find("discovery udp listen skipped: ") != std::string::npos;
  holder.close();
  if (!heldHere && !said) {
    GTEST_SKIP() << "UDP port " << kDiscoveryPort
                 << " was held by another program that let it go while the server started";
  }
  EXPECT_TRUE(said) << server.stderrText();
}

}  // namespace
}  // namespace kelloma
