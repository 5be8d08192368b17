/*
 * Table-driven checks that classify address texts, and requests by their peer field, as loopback
 * or not, without opening a socket.
 */
#include "http/loopback.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(LoopbackTest, Addresses) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"LOCALHOST", false},
      {"192.168.1.5", false},
      {"::ffff:192.168.1.5", false},
      {"::2", false},
      {"", false},
      {"not-an-address", false},
      {"128.0.0.1", false},
      {"[[::1]]", true},
      {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackIP(c.text), c.loopback) << c.text;
}

TEST(LoopbackTest, RequestsAreJudgedByTheirPeerOnly) {
  struct Case {
    const char* peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5555", true},    {"[::1]:5555", true},      {"[::ffff:127.0.0.1]:1", true},
      {"192.168.1.5:5555", false}, {"[fe80::1]:5555", false}, {"127.0.0.1", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.peer = c.peer;
    req.headers = {{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1"}};
    EXPECT_EQ(isLoopbackRequest(req), c.loopback) << c.peer;
  }
}

}  // namespace
}  // namespace kelloma
