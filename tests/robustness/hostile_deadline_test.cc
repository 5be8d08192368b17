// Clients that stall while sending a request, against the HTTP server in process with a short
// request deadline: the server cuts them off and keeps serving, while a slow reader of a reply is
// left alone.
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/reply.h"
#include "http/serve_content.h"
#include "platform/file_system.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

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
    // The same, counting the replies whose body is still held.
    router.handle("/counted", [this](const Request&, Response& w) {
      auto alive = std::shared_ptr<void>(nullptr, [this](void*) { --liveStreams; });
      ++liveStreams;
      w.streamLength = 64 << 20;
      w.stream = [alive](char* buf, size_t cap) {
        std::fill(buf, buf + cap, 'c');
        return cap;
      };
    });
    // A file reply, sent from the file by the zero-copy path, counted while its file is held.
    std::string big = tmp.write("big.dat", "");
    std::filesystem::resize_file(big, 64 << 20);
    router.handle("/file", [this, big](const Request& req, Response& w) {
      auto opened = ReadOnlyFile::open(big);
      ASSERT_TRUE(opened.ok());
      ++liveStreams;
      std::shared_ptr<const ReadOnlyFile> file(new ReadOnlyFile(std::move(*opened)),
                                               [this](const ReadOnlyFile* f) {
                                                 delete f;
                                                 --liveStreams;
                                               });
      serveContent(req, w, std::move(file), 64 << 20, 0, "big.dat");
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
  // Waits (within the hang guard) until count replies hold their body.
  bool waitForLiveStreams(int count) {
    auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
    while (liveStreams != count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return liveStreams == count;
  }

  testing::TempDir tmp;
  Router router;
  std::atomic<int> liveStreams{0};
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

// A client that asks for replies and never reads them holds each connection's thread, socket and
// body only until a write has made no progress for the write deadline.
// Streamed bodies and file replies alike, the latter sent straight from the file.
TEST_F(HostileDeadlineTest, UnreadRepliesAreCutOffAfterTheWriteDeadline) {
  server->setWriteTimeout(std::chrono::milliseconds(300));
  struct Case {
    const char* target;
    std::string fields;
  } cases[] = {
      {"/counted", ""},
      {"/file", ""},
      {"/file", "Range: bytes=5-50000000,60000000-\r\n"},
  };
  for (const auto& [target, fields] : cases) {
    SCOPED_TRACE(target + fields);
    std::vector<std::unique_ptr<WireConnection>> readers;
    for (int i = 0; i < 5; ++i) {
      readers.push_back(std::make_unique<WireConnection>(port));
      ASSERT_TRUE(readers.back()->send(std::string("GET ") + target +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n"));
    }
    ASSERT_TRUE(waitForLiveStreams(5)) << liveStreams;
    EXPECT_TRUE(waitForLiveStreams(0)) << liveStreams << " replies nobody reads are still held";
    for (auto& r : readers) EXPECT_TRUE(r->readUntilClosed());
    EXPECT_EQ(testing::httpGet(port, "/ping").status, 200);
  }
}

// A reader that resets the connection in the middle of a file reply ends that reply only.
TEST_F(HostileDeadlineTest, ResetInTheMiddleOfAFileReply) {
  for (int i = 0; i < 5; ++i) {
    WireConnection conn(port);
    ASSERT_TRUE(conn.send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_GE(conn.readAtLeast(1 << 20).size(), size_t{1} << 20);
    conn.close(true);
    EXPECT_TRUE(waitForLiveStreams(0)) << liveStreams;
  }
  EXPECT_EQ(testing::httpGet(port, "/ping").status, 200);
}

}  // namespace
}  // namespace kelloma
