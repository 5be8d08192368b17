#include "net/http_client.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "http/reply.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "util/json.h"

namespace kelloma {
namespace {

using namespace std::chrono_literals;

HttpClientRequest getRequest(const std::string& url, std::chrono::milliseconds timeout = 0ms) {
  HttpClientRequest req;
  req.url = url;
  req.timeout = timeout;
  return req;
}

// A real HTTP server on a loopback port with a few routes that show what the client sent.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle(
        "/echo",
        [](const Request& r, Response& w) {
          ordered_json headers = ordered_json::object();
          for (const auto& [k, v] : r.headers) headers[toLowerAscii(k)] = v;
          writeJSON(w, ordered_json{{"method", r.method}, {"headers", headers}, {"body", r.body}});
        },
        1 << 20);
    router_.handle("/redirect", [](const Request&, Response& w) {
      w.status = 302;
      w.setHeader("Location", "/echo");
    });
    router_.handle("/big", [](const Request&, Response& w) {
      w.body = std::string(1 << 20, 'x');
      w.setHeader("X-Kind", "big");
    });
    router_.handle("/status", [](const Request& r, Response& w) {
      w.status = std::stoi(r.queryValue("code"));
      w.body = "status body";
    });
    router_.handle("/slow", [this](const Request&, Response& w) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return released_; });
      w.body = "late";
    });
    server_.emplace(router_);
    base_ = server_->baseURL();
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }

  static std::string toLowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  Router router_;
  std::optional<LoopbackServer> server_;
  std::string base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, PostSendsBodyAndHeadersAndReadsReply) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_ + "/echo";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.body = R"({"a":1})";
  auto resp = httpDo(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("content-type"), "application/json");
  auto j = json::parse(resp->body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], R"({"a":1})");
  EXPECT_EQ(j["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(j["headers"]["content-type"], "application/json");
  EXPECT_FALSE(j["headers"].contains("expect"));
}

TEST_F(HttpClientTest, MultipartFormKeepsPartOrder) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_ + "/echo";
  req.form = {{"file", std::string("RIFF\0bin", 8), "audio.wav", ""},
              {"model", "whisper-1", "", ""},
              {"response_format", "verbose_json", "", ""}};
  auto resp = httpDo(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto j = json::parse(resp->body);
  std::string ctype = j["headers"]["content-type"];
  ASSERT_EQ(ctype.rfind("multipart/form-data; boundary=", 0), 0u) << ctype;
  std::string body = j["body"];
  size_t file = body.find("name=\"file\"; filename=\"audio.wav\"");
  size_t model = body.find("name=\"model\"");
  size_t format = body.find("name=\"response_format\"");
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(file, model);
  EXPECT_LT(model, format);
  EXPECT_NE(body.find("Content-Type: application/octet-stream"), std::string::npos);
}

TEST_F(HttpClientTest, FollowsRedirects) {
  auto resp = httpDo(getRequest(base_ + "/redirect"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(json::parse(resp->body)["method"], "GET");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponse) {
  auto resp = httpDo(getRequest(base_ + "/status?code=401"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "status body");
}

TEST_F(HttpClientTest, TimeoutEndsTheExchange) {
  auto resp = httpDo(getRequest(base_ + "/slow", 200ms));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("GET " + base_ + "/slow: "), std::string::npos)
      << resp.error().message();
}

TEST_F(HttpClientTest, StopTokenCancelsTheExchange) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto resp = httpDo(getRequest(base_ + "/slow"), stop.get_token());
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "GET " + base_ + "/slow: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto again = httpDo(getRequest(base_ + "/echo"), stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "GET " + base_ + "/echo: context canceled");
}

TEST_F(HttpClientTest, StreamsBodyToCallback) {
  size_t total = 0;
  int status = 0;
  std::string kind;
  HttpClientRequest req;
  req.url = base_ + "/big";
  req.onBody = [&](const HttpResponse& head, std::string_view chunk) {
    status = head.status;
    kind = std::string(head.header("X-Kind"));
    total += chunk.size();
    return true;
  };
  auto resp = httpDo(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(kind, "big");
  EXPECT_EQ(total, size_t{1} << 20);
  EXPECT_TRUE(resp->body.empty());

  req.onBody = [](const HttpResponse&, std::string_view) { return false; };
  EXPECT_FALSE(httpDo(req).ok());
}

TEST(HttpClientErrors, TransportFailuresAreErrors) {
  int port = testing::freePort();
  auto refused = httpDo(getRequest("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:"), std::string::npos);

  // Only HTTP and HTTPS are spoken.
  EXPECT_FALSE(httpDo(getRequest("file:///etc/passwd")).ok());
  EXPECT_FALSE(httpDo(getRequest("not a url")).ok());

  // Credentials in a URL never reach an error text.
  auto secret = httpDo(getRequest("http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message().find("s3cret"), std::string::npos) << secret.error().message();
}

}  // namespace
}  // namespace kelloma
