// The HTTP server in process, over real loopback connections.
#include "http/http_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "api/routes.h"
#include "http/reply.h"
#include "http/url_encoding.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"
#include "support/stand_in_tools.h"

namespace kelloma {
namespace {

using testing::httpRequest;

// Runs a real HttpServer on a loopback port in a background thread and sends it requests through
// the HTTP client helpers, raw wire connections and plain sockets. SetUp registers one route per
// behaviour under test: echoing, streaming, waiting for a stop, throwing. Handlers run off the
// test thread, so they report progress through the atomic counters, which the tests poll. TearDown
// closes the server, joins its thread and then checks how serving ended. The tests for listening
// and for query decoding at the end need no fixture.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle(
        "/echo",
        [](const Request& req, Response& w) {
          writeJSON(w, json{{"method", req.method},
                            {"path", req.path},
                            {"q", req.queryValue("q")},
                            {"body", req.body},
                            {"peer", req.peer.substr(0, 10)},
                            {"ua", std::string(req.header("user-agent"))}});
        },
        64);
    router.handle("/stream", [](const Request&, Response& w) {
      // The stream is called repeatedly after this handler has returned, so its position lives in
      // shared storage. Each request gets a fresh count.
      auto sent = std::make_shared<size_t>(0);
      w.streamLength = 3 << 20;
      w.stream = [sent](char* buf, size_t cap) {
        // The letter depends on the offset in the whole body, not in this buffer, so the content
        // is the same however the server sizes its calls.
        for (size_t i = 0; i < cap; ++i) buf[i] = static_cast<char>('a' + (*sent + i) % 26);
        *sent += cap;
        return cap;
      };
    });
    // Pieces of every size, an empty one among them: a body whose length is known only at its end.
    router.handle("/pieces", [](const Request&, Response& w) {
      auto next = std::make_shared<int>(0);
      // Each call appends one piece and returns whether more follow: after the fourth, *next is 4
      // and the result is false. The empty third piece still returns true, so it must not end the
      // body, although a chunk of size zero would do so on the wire.
      writeJSONStream(w, [next](std::string& text) {
        static const std::vector<std::string> pieces = {"[\"", std::string(300 << 10, 'p'), "",
                                                        "\"]\n"};
        text += pieces[(*next)++];
        return *next < static_cast<int>(pieces.size());
      });
    });
    router.handle("/endless", [](const Request&, Response& w) {
      // The announced length is 2^40 bytes; with a pause in each call, the body cannot finish
      // while a test runs. The ull suffix matters, as the shift would overflow an int.
      w.streamLength = 1ull << 40;
      w.stream = [](char* buf, size_t cap) {
        std::fill(buf, buf + cap, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cap;
      };
    });
    // Waits until its request is stopped (or for 30 seconds, a guard against a hang). With
    // "?late", it asks for the hang-up watch only once the test says its client has gone.
    router.handle("/wait", [this](const Request& req, Response& w) {
      // Counted before anything else, so a test that sees the number rise knows the handler is
      // running.
      ++waiting;
      if (req.queryValue("late") == "1") {
        EXPECT_TRUE(testing::waitUntil([&] { return clientGone.load(); }));
      }
      const std::stop_token stop = req.stopOnHangup();
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      // The predicate is always false and nothing notifies, so the wait ends only through the stop
      // token or the timeout. The overload that takes a token exists only on
      // condition_variable_any.
      never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
      // A wait that merely timed out is not counted, so a missed stop shows up as a number that
      // stays too low.
      if (stop.stop_requested()) ++stopped;
      writeJSON(w, json{{"ok", true}});
    });
    router.handle("/throws",
                  [](const Request&, Response&) { throw std::runtime_error("handler broke"); });
    router.handle("/throws-midway", [](const Request&, Response& w) {
      auto calls = std::make_shared<int>(0);
      w.streamLength = 1 << 20;
      w.stream = [calls](char* buf, size_t cap) -> size_t {
        // The first call delivers bytes and the second throws, so the failure comes when the
        // status can no longer be changed to 500.
        if (++*calls > 1) throw std::runtime_error("body broke");
        std::fill(buf, buf + cap, 'x');
        return cap;
      };
    });
    router.handle("/admin", adminOnly(HostIdentity{}, noStore([](const Request&, Response& w) {
                                        writeJSON(w, json{{"ok", true}});
                                      })));
    // Port 0 lets the system choose a free port, which is read back below. Listening comes before
    // the thread starts, so a client can connect even if serve has not yet been entered.
    auto listened = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(listened.ok());
    server = std::move(*listened);
    port = server->localPort();
    serving = std::thread([this] { served = server->serve(router).message(); });
  }
  void TearDown() override {
    // Closing is what makes serve return, so it must precede the join. Some tests have already
    // closed the server by then, so a second close has to be harmless.
    server->close();
    serving.join();
    EXPECT_TRUE(HttpServer::isClosedError(Error(served)));
  }

  Router router;
  std::atomic<int> waiting{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> clientGone{false};
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
  // Needs no lock: the serving thread writes it once, and it is read only after the join.
  std::string served;
};

TEST_F(HttpServerTest, RequestViewAndJSONReply) {
  auto r = httpRequest(port, "POST", "/echo?q=a+b%2Fc&q=second&x", "{\"k\":1}",
                       {{"User-Agent", "quest"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.back(), '\n');
  json j = json::parse(r.body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/echo");
  // The first of the two q values wins, with "+" decoded to a blank and "%2F" to a slash.
  EXPECT_EQ(j["q"], "a b/c");
  EXPECT_EQ(j["body"], "{\"k\":1}");
  EXPECT_EQ(j["peer"], "127.0.0.1:");
  EXPECT_EQ(j["ua"], "quest");
  // Routes match the exact path, so a trailing slash makes it a different, unknown one.
  EXPECT_EQ(httpRequest(port, "GET", "/echo/").status, 404);
}

TEST_F(HttpServerTest, StreamedBodyAndHead) {
  auto r = testing::httpGet(port, "/stream");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 3u << 20);
  EXPECT_EQ(r.body.substr(0, 3), "abc");
  // Offset 26000 is a multiple of 26, so the alphabet starts over there. A lost or repeated byte
  // earlier in the body would shift it.
  EXPECT_EQ(r.body[26 * 1000], 'a');
  auto head = httpRequest(port, "HEAD", "/stream");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(3 << 20));
  EXPECT_EQ(head.body, "");
}

// HTTP/1.1 clients get the chunks and keep the connection; HTTP/1.0 ones, which know no chunks,
// read the body until the server closes.
TEST_F(HttpServerTest, ABodyOfUnknownLengthEndsWhereItsWriterSays) {
  const std::string whole = "[\"" + std::string(300 << 10, 'p') + "\"]\n";
  testing::WireConnection kept(port);
  ASSERT_TRUE(kept.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto replies = kept.readReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(replies[0].header("Content-Type"), "application/json");
  EXPECT_EQ(replies[0].body, whole);
  EXPECT_FALSE(kept.peerClosed());
  // A second request on the same connection shows that the chunked body was ended properly.
  // "Connection: close" then lets the read run to the end.
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(kept.readUntilClosed());
  EXPECT_NE(kept.received().find("\"path\":\"/echo\""), std::string::npos);

  testing::WireConnection old(port);
  // Keep-alive is asked for on purpose: with neither chunks nor a length, closing is the only mark
  // of the body's end, so the server must not honour it.
  ASSERT_TRUE(old.send("GET /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(old.readUntilClosed());
  const std::string& raw = old.received();
  size_t headerEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  EXPECT_EQ(raw.substr(headerEnd + 4), whole);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // Both requests go out in one write, so the server must keep the bytes it read past the first.
  // The second asks for a close, without which the read below would never reach its end.
  std::string two =
      "GET /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=2 HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  asio::write(sock, asio::buffer(two));
  std::string all;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(all), ec);
  EXPECT_NE(all.find("\"q\":\"1\""), std::string::npos);
  EXPECT_NE(all.find("\"q\":\"2\""), std::string::npos);
}

TEST_F(HttpServerTest, GarbageClosesTheConnectionAndTheServerGoesOn) {
  namespace asio = boost::asio;
  for (std::string junk :
       {std::string("\x01\x02\x03 nonsense\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
        std::string("POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
        std::string(100000, 'A')}) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(junk), ec);
    // Tells the server that no more bytes will come, so input without a line end, such as the run
    // of A's, cannot leave it waiting for the rest. Errors are ignored because the server may have
    // closed already.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string reply;
    asio::read(sock, asio::dynamic_buffer(reply), ec);
  }
  EXPECT_EQ(testing::httpGet(port, "/echo").status, 200);
}

// An exception escaping a handler or a reply's body fails that request alone: a 500 while nothing
// was sent, a cut connection once the body had begun; one process-log line each, and the server
// serves on.
TEST_F(HttpServerTest, AnExceptionEndsOnlyItsOwnRequest) {
  ::testing::internal::CaptureStderr();
  auto failed = testing::httpGet(port, "/throws");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "internal server error\n");
  auto cut = testing::httpGet(port, "/throws-midway");
  EXPECT_LT(cut.body.size(), 1u << 20);
  EXPECT_EQ(testing::httpGet(port, "/echo").status, 200);
  std::string log = ::testing::internal::GetCapturedStderr();
  auto lines = [&](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines("http: GET /throws from 127.0.0.1:"), 1) << log;
  EXPECT_EQ(lines("handler broke"), 1) << log;
  EXPECT_EQ(lines("body broke"), 1) << log;
}

// A request's stop token fires when the server closes and, once its handler asked for the watch,
// when its client goes away, so that work done only for it (a wait for a slot, an outside program)
// ends then.
TEST_F(HttpServerTest, RequestStopsWhenItsClientLeavesOrTheServerCloses) {
  // The counters are never reset, so this is a running total: 1 to 4 over the four rounds, then 5
  // for the request that the server's close ends.
  int expected = 0;
  // A handler may ask for the watch after its client has already gone; that counts too.
  for (bool late : {false, true}) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "orderly close") + (late ? ", watched late" : ""));
      // Cleared before the request goes out; a value left from the previous round would let the
      // late handler go on before its client has left.
      clientGone = false;
      testing::WireConnection conn(port);
      ASSERT_TRUE(conn.send(late ? "GET /wait?late=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                 : "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
      ++expected;
      // The client may leave only once the handler is running, or the round would not test
      // stopping a request in progress.
      ASSERT_TRUE(testing::waitUntil([&] { return waiting == expected; }));
      conn.close(reset);
      clientGone = true;
      EXPECT_TRUE(testing::waitUntil([&] { return stopped == expected; }));
    }
  }
  // The call blocks until its connection ends, so it needs its own thread while this one closes
  // the server. Status 0 stands for no reply.
  std::thread client([&] { EXPECT_EQ(testing::httpGet(port, "/wait").status, 0); });
  EXPECT_TRUE(testing::waitUntil([&] { return waiting == expected + 1; }));
  server->close();  // returns only once the handler has ended
  EXPECT_EQ(stopped, expected + 1);
  client.join();
}

TEST_F(HttpServerTest, CloseCutsOffConnectionsInFlight) {
  testing::WireConnection conn(port);
  ASSERT_TRUE(conn.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Close only once the stream flows: its head and the first bytes of its body are in.
  size_t headEnd = std::string::npos;
  // Each pass asks for at least one byte more than it had. It ends when the body has begun, or
  // when nothing was added because the stream stopped, which the checks below then report.
  for (;;) {
    size_t had = conn.received().size();
    const std::string& in = conn.readAtLeast(had + 1);
    headEnd = in.find("\r\n\r\n");
    if ((headEnd != std::string::npos && in.size() > headEnd + 4) || in.size() == had) break;
  }
  ASSERT_NE(headEnd, std::string::npos) << conn.received();
  EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 200 ")) << conn.received().substr(0, headEnd);
  ASSERT_GT(conn.received().size(), headEnd + 4) << "the stream ended before close";
  server->close();
  EXPECT_TRUE(conn.readUntilClosed()) << "the endless stream went on after close";
}

TEST_F(HttpServerTest, AdminRoutesRefuseOtherCallersAndAreNotCached) {
  // Dispatched straight to the router, because a real connection to this loopback listener could
  // not show a LAN address as its peer.
  Request req;
  req.method = "GET";
  req.path = "/admin";
  req.peer = "192.168.1.5:4000";
  Response w;
  router.dispatch(req, w);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "localhost only\n");
  auto r = testing::httpGet(port, "/admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

TEST(HttpListenTest, TakenPortAndBadAddressesFail) {
  auto first = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*first)->localPort());
  auto second = HttpServer::listen(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message().starts_with("listen tcp " + addr + ": bind: "));
  // In turn: no port, a port above 65535, an unclosed bracket and an octet above 255.
  for (const char* bad : {"no-port", "127.0.0.1:99999", "[::1:80", "256.1.1.1:80"}) {
    EXPECT_FALSE(HttpServer::listen(bad).ok()) << bad;
  }
}

TEST(QueryTest, FirstValueCountsAndMalformedPairsDrop) {
  // The pair "bad" has invalid hex digits and "semi" holds a semicolon; each is dropped alone, and
  // the pairs after them still count.
  auto q = parseQuery("root=a&path=x%2Fy&root=b&bad=%zz&semi=1;2&empty&plus=a+b");
  EXPECT_EQ(q["root"], "a");
  EXPECT_EQ(q["path"], "x/y");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
  EXPECT_EQ(q["empty"], "");
  EXPECT_EQ(q["plus"], "a b");
  EXPECT_FALSE(percentDecode("%4", false).has_value());
  // Escaping works on UTF-8 bytes, so the one letter "é" becomes two escapes, %C3 and %A9.
  EXPECT_EQ(queryEscape("a b/c&é"), "a+b%2Fc%26%C3%A9");
}

}  // namespace
}  // namespace kelloma
