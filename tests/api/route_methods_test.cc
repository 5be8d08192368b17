// The methods every route of the real route table takes, over real loopback connections: what a
// method a route does not take gets, and that the route's guards answer before the method check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/server.h"
#include "robustness/hostile_wire.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::httpRequest;

class RouteMethodsTest : public ::testing::Test {
 protected:
  int port() const { return std::stoi(server.baseURL().substr(server.baseURL().rfind(':') + 1)); }

  testing::TempDir tmp;
  Server s{tmp.path()};
  Router router = routes(s);
  LoopbackServer server{router};
};

// The routes that take only some methods, with what they take; every other route takes any.
struct Restricted {
  const char* path;
  const char* allow;
  const char* refusal;
};
const Restricted kRestricted[] = {
    {"/api/progress", "POST", "POST required\n"},
    {"/api/subs/generate", "POST", "POST required\n"},
    {"/api/admin/roots", "POST, DELETE", "method not allowed\n"},
    {"/api/admin/network-sources", "POST, DELETE", "method not allowed\n"},
    {"/api/admin/settings", "POST", "POST required\n"},
    {"/api/admin/browse", "POST", "POST required\n"},
    {"/api/admin/open-folder", "POST", "POST required\n"},
    {"/api/admin/rescan", "POST", "POST required\n"},
    {"/api/admin/subs/config", "POST", "POST required\n"},
    {"/api/admin/subs/download", "POST", "POST required\n"},
    {"/api/admin/subs/pregen", "POST", "POST required\n"},
};

TEST_F(RouteMethodsTest, RefusedMethodsGetOneTextAndTheAllowHeader) {
  // Methods are case-sensitive tokens: "post" and "Post" are other methods than POST.
  for (const auto& route : kRestricted) {
    std::vector<std::string> methods{"GET", "PUT", "PATCH", "OPTIONS", "BREW", "post", "Post"};
    if (std::string(route.allow) == "POST") methods.push_back("DELETE");
    for (const auto& method : methods) {
      SCOPED_TRACE(method + " " + route.path);
      auto r = httpRequest(port(), method, route.path, "{}");
      EXPECT_EQ(r.status, 405) << r.error;
      EXPECT_EQ(r.body, route.refusal);
      EXPECT_EQ(r.header("Allow"), route.allow);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    // HEAD gets the same status and headers, without the body.
    auto head = httpRequest(port(), "HEAD", route.path);
    EXPECT_EQ(head.status, 405) << route.path;
    EXPECT_EQ(head.header("Allow"), route.allow) << route.path;
  }
}

TEST_F(RouteMethodsTest, RoutesThatTakeAnyMethodRefuseNone) {
  for (const char* path :
       {"/", "/api/ping", "/api/list", "/api/recent", "/api/media", "/api/thumb", "/api/subs",
        "/api/subs/cues", "/api/subs/job", "/api/network-sources", "/api/admin/status",
        "/api/admin/subs/status", "/api/admin/subs/export", "/no/such/route"}) {
    for (const char* method : {"GET", "POST", "PUT", "BREW"}) {
      auto r = httpRequest(port(), method, path);
      EXPECT_NE(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.header("Allow"), "") << method << " " << path;
    }
  }
}

// A caller the guards turn away learns nothing about the methods: the 403 comes first.
TEST_F(RouteMethodsTest, GuardsAnswerBeforeTheMethodCheck) {
  for (const auto& route : kRestricted) {
    auto foreignHost = httpRequest(port(), "GET", route.path, "", {{"Host", "evil.example"}});
    EXPECT_EQ(foreignHost.status, 403) << route.path;
    EXPECT_EQ(foreignHost.body, "localhost only\n") << route.path;
    EXPECT_EQ(foreignHost.header("Allow"), "") << route.path;
    if (std::string_view(route.path).starts_with("/api/admin/")) {
      auto crossSite =
          httpRequest(port(), "PUT", route.path, "", {{"Origin", "http://evil.example"}});
      EXPECT_EQ(crossSite.status, 403) << route.path;
      EXPECT_EQ(crossSite.body, "localhost only\n") << route.path;
      EXPECT_EQ(crossSite.header("Allow"), "") << route.path;
    }
  }
}

// A headset that asks for subtitles with the wrong method has still called; the refusal carries
// the route's sandbox headers like every other reply of it.
TEST_F(RouteMethodsTest, RefusedGenerateStillNotesTheHeadset) {
  Request req;
  req.method = "GET";
  req.path = "/api/subs/generate";
  req.peer = "192.168.1.50:40000";
  Response w;
  router.dispatch(req, w);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "POST required\n");
  EXPECT_EQ(w.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(s.clients.lastClientIP(), "192.168.1.50");
}

// Request lines whose method is no token at all never reach a route: 400, whatever the route.
TEST_F(RouteMethodsTest, MalformedMethodsAreBadRequests) {
  for (const char* line :
       {"PO@ST /api/progress HTTP/1.1", "PO ST /api/progress HTTP/1.1", " /api/progress HTTP/1.1",
        "P\x01ST /api/admin/roots HTTP/1.1", "G\xc3\xa9T /api/ping HTTP/1.1"}) {
    testing::WireConnection conn(port());
    ASSERT_TRUE(conn.ok());
    conn.send(std::string(line) + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    auto replies = conn.readReplies(1);
    ASSERT_EQ(replies.size(), 1u) << line;
    EXPECT_EQ(replies[0].status, 400) << line;
    EXPECT_EQ(replies[0].header("Allow"), "") << line;
  }
}

}  // namespace
}  // namespace kelloma
