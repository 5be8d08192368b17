#include "discovery/discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// A UDP socket on 127.0.0.1 playing the headset.
class Headset {
 public:
  Headset() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Headset() { ::close(fd_); }

  void send(int port, const std::string& text) {
    sockaddr_in a = loopback(port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or nothing within waitMs.
  std::optional<std::string> receive(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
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
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDiscoveryPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool heldHere = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;

  testing::ServerProcess server;
  EXPECT_NE(testing::httpGet(server.port(), "/").status, 0);
  bool said = server.stderrText().find("discovery udp listen skipped: ") != std::string::npos;
  ::close(fd);
  if (!heldHere && !said) {
    GTEST_SKIP() << "UDP port " << kDiscoveryPort
                 << " was held by another program that let it go while the server started";
  }
  EXPECT_TRUE(said) << server.stderrText();
}

}  // namespace
}  // namespace kelloma
