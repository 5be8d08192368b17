// What requests can make the real server hold: the costliest header blocks its limits allow, and
// floods of chunk extensions and trailers that no limit would otherwise end before the request
// deadline, each on 50 connections at once. The server's resident size grows by no more than a
// small multiple of its per-connection limits.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request_reader.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"
#include "support/linux_only.h"
#include "support/server_process.h"

namespace kelloma {
namespace {

using testing::WireConnection;

constexpr int kConnections = 50;

std::string fields(int count, const std::string& name, size_t valueSize) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += name + std::to_string(i) + ":" + std::string(valueSize, 'v') + "\r\n";
  }
  return s;
}

TEST(HostileMemoryTest, FiftyConnectionsOfWorstCaseRequests) {
  testing::ServerProcess server;
  int pid = server.pid();
  ASSERT_EQ(testing::httpGet(server.port(), "/api/ping").status, 200);
  int64_t before = testing::residentBytes(pid);

  const std::string get = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked =
      "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    SCOPED_TRACE("header blocks: large fields up to the limit, and a mass of tiny fields");
    const std::string large = get + fields(12, "X-Large-", 80000) + "\r\n";
    const std::string tiny = get + fields(100000, "t", 0) + "\r\n";
    std::vector<std::unique_ptr<WireConnection>> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<WireConnection>(server.port()));
      ASSERT_TRUE(conns.back()->ok());
      conns.back()->send(i % 2 ? tiny : large);
    }
    for (int i = 0; i < kConnections; ++i) {
      auto replies = conns[i]->readReplies(1);
      ASSERT_EQ(replies.size(), 1u) << i;
      EXPECT_EQ(replies[0].status, i % 2 ? 431 : 200) << i;
    }
  }
  {
    SCOPED_TRACE("floods of chunk extensions and of trailers, held open");
    const std::string flood(8 << 20, 'f');
    std::vector<std::unique_ptr<WireConnection>> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<WireConnection>(server.port()));
      ASSERT_TRUE(conns.back()->ok());
      // Refused early, the rest of the flood meets a closed connection.
      conns.back()->send(chunked + (i % 2 ? "0\r\nX-Trailer: " : "1;ext=") + flood);
    }
  }
  ASSERT_TRUE(server.running()) << server.stderrText();
  int64_t grown = testing::peakResidentBytes(pid) - before;
  int64_t bound = kConnections * 4 * static_cast<int64_t>(kInputLimit) + (64 << 20);
  EXPECT_LT(grown, bound) << "grew by " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace kelloma
