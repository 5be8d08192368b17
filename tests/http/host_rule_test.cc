#include "http/host_rule.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(HostRuleTest, HostHeadersAreSplitStrictly) {
  struct Case {
    const char* text;
    bool valid;
    const char* name;
    const char* port;
  } cases[] = {
      {"127.0.0.1:1339", true, "127.0.0.1", "1339"},
      {"Example.LAN.", true, "example.lan", ""},
      {"[::1]:80", true, "::1", "80"},
      {"[::1]", true, "::1", ""},
      {"host:01339", true, "host", "1339"},
      {"host:0", true, "host", "0"},
      {"host:", false, "", ""},  // a port part that is no number
      {"host:abc", false, "", ""},
      {"host:65536", false, "", ""},
      {"host:-1", false, "", ""},
      {"host:1339:1", false, "", ""},
      {"::1", false, "", ""},  // IPv6 without brackets
      {"fe80::1:80", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[::1]:x", false, "", ""},
      {"", false, "", ""},
      {":1339", false, "", ""},
      {"a b:1", false, "", ""},
      {"user@host", false, "", ""},
      {"host/path", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parseHostHeader(c.text);
    ASSERT_EQ(h.has_value(), c.valid);
    if (!h) continue;
    EXPECT_EQ(h->name, c.name);
    EXPECT_EQ(h->port, c.port);
  }
}

// The rule of every route, and the loopback rule of the dashboard's, for one machine "MyPC" on a
// network whose DNS domain is "speedport.ip".
TEST(HostRuleTest, WhichHostsNameThisServer) {
  HostIdentity self{"MyPC", {"speedport.ip"}};
  struct Case {
    const char* host;
    bool accepted;  // by every route
    bool loopback;  // by the dashboard's routes
  } cases[] = {
      {"127.0.0.1:1339", true, true},
      {"127.0.0.2:1339", true, true},
      {"127.0.1.1", true, true},
      {"[::1]:1339", true, true},
      {"[::ffff:127.0.0.1]:1339", true, true},
      {"localhost:1339", true, true},
      {"LocalHost", true, true},
      {"mypc:1339", true, true},
      {"MYPC.:1339", true, true},
      {"192.168.1.23:1339", true, false},  // the address discovery gave the headset
      {"10.0.0.5", true, false},
      {"0.0.0.0:1339", true, false},
      {"[fe80::1]:1339", true, false},
      {"[2001:db8::1]:1339", true, false},
      {"[::ffff:192.168.1.5]:1339", true, false},
      {"mypc.local:1339", true, false},
      {"mypc.lan:1339", true, false},
      {"mypc.home.arpa:1339", true, false},
      {"mypc.fritz.box:1339", true, false},
      {"mypc.speedport.ip:1339", true, false},
      {"MYPC.LAN", true, false},
      // Rebinding domains: a public name, even one that begins with this machine's name.
      {"rebind.attacker.example:1339", false, false},
      {"mypc.attacker.example:1339", false, false},
      {"mypc.lan.attacker.example", false, false},
      {"attacker.mypc.lan", false, false},
      {"mypc2.lan", false, false},
      {"my.pc", false, false},
      {"localhost.attacker.example", false, false},
      {"127.0.0.1.nip.io:1339", false, false},
      {"localhost.", true, true},
      // Malformed Host values.
      {"127.0.0.1:http", false, false},
      {"localhost:", false, false},
      {"127.0.0.1:99999", false, false},
      {"::1", false, false},
      {"[127.0.0.1]:1339", false, false},
      {"127.1:1339", false, false},
      {"127.0.0.01:1339", false, false},
      {"127.0.0.1.1:1339", false, false},
      {"2130706433", false, false},
      {"0x7f.0.0.1", false, false},
      {"\xff\xfe:1339", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isAcceptedHost(c.host, self), c.accepted);
    EXPECT_EQ(isLoopbackHost(c.host, self), c.loopback);
  }
}

TEST(HostRuleTest, WithoutAKnownNameOnlyAddressesAndLocalhostPass) {
  HostIdentity nameless;
  for (const char* host : {"127.0.0.1:1", "[::1]:1", "localhost", "192.168.1.5"}) {
    EXPECT_TRUE(isAcceptedHost(host, nameless)) << host;
  }
  for (const char* host : {"lan", ".lan", "local", "x.lan"}) {
    EXPECT_FALSE(isAcceptedHost(host, nameless)) << host;
  }
  // A name the system reports with its domain matches alone and in that domain.
  HostIdentity full{"mypc.example.net", {}};
  for (const char* host : {"mypc", "mypc.example.net", "mypc.lan"}) {
    EXPECT_TRUE(isAcceptedHost(host, full)) << host;
  }
  EXPECT_FALSE(isAcceptedHost("mypc.example.org", full));
}

}  // namespace
}  // namespace kelloma
