// Pure parts of the dashboard's status: LAN address ranking, the connected rule, the URL list,
// and the browser-header half of the admin guard.
#include <algorithm>

#include <gtest/gtest.h>

#include "admin/admin_status.h"
#include "admin/lan_addresses.h"
#include "api/routes.h"
#include "api/server.h"
#include "http/host_rule.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// Builds an interface that is up and not loopback unless told otherwise. AddrsReadable keeps its
// default, so a test that needs it false sets it afterwards.
NetInterface iface(std::string name, std::vector<std::string> addrs, bool up = true,
                   bool loopback = false) {
  NetInterface n;
  n.Name = std::move(name);
  n.Up = up;
  n.Loopback = loopback;
  n.Addrs = std::move(addrs);
  return n;
}

TEST(LanRankingTest, Table) {
  // It carries an address that would otherwise rank high, so only the flag can keep it out of the
  // result.
  NetInterface unreadable = iface("Ethernet 3", {"192.168.9.9"});
  unreadable.AddrsReadable = false;
  struct Case {
    const char* what;
    std::vector<NetInterface> in;
    std::vector<std::string> want;
  } cases[] = {
      {"wi-fi, ethernet and a WSL adapter",
       {iface("vEthernet (WSL)", {"172.28.0.1", "fe80::1"}), iface("Ethernet", {"10.0.0.5"}),
        iface("Wi-Fi", {"192.168.1.23", "fe80::abcd"}),
        iface("lo", {"127.0.0.1", "::1"}, true, true)},
       {"192.168.1.23", "10.0.0.5", "172.28.0.1"}},
      {"only loopback and link-local",
       {iface("lo", {"127.0.0.1"}, true, true), iface("Ethernet", {"169.254.10.3", "fe80::2"})},
       {}},
      {"virtual 192.168 ranks after a real 10.x and a real other address",
       {iface("Docker Desktop", {"192.168.65.1"}), iface("eth0", {"10.1.2.3"}),
        iface("eth1", {"172.16.0.4"})},
       {"10.1.2.3", "172.16.0.4", "192.168.65.1"}},
      {"names are lower-cased beyond ASCII: a Kelvin sign is a k",
       {iface("DOC\u212AER0", {"192.168.65.1"}), iface("eth0", {"10.1.2.3"})},
       {"10.1.2.3", "192.168.65.1"}},
      {"ties compare as text; a repeated address is listed once",
       {iface("eth0", {"10.0.0.9", "10.0.0.10"}), iface("eth1", {"10.0.0.10"})},
       {"10.0.0.10", "10.0.0.9"}},
      {"down and unreadable interfaces are skipped; mapped IPv4 counts",
       {iface("eth0", {"192.168.1.2"}, false), unreadable, iface("eth2", {"::ffff:192.168.5.5"}),
        iface("eth3", {"127.0.0.2"})},
       {"192.168.5.5"}},
      {"every virtual marker, any case",
       {iface("Tailscale", {"100.64.0.1"}), iface("ZeroTier One", {"10.9.0.1"}),
        iface("VMware Network Adapter VMnet8", {"192.168.100.1"}),
        iface("VirtualBox Host-Only", {"192.168.56.1"}), iface("Hyper-V Switch", {"10.8.0.1"}),
        iface("wlan0", {"100.100.0.1"})},
       {"100.100.0.1", "192.168.100.1", "192.168.56.1", "10.8.0.1", "10.9.0.1", "100.64.0.1"}},
  };
  // Whole lists are compared, so order, repeats and dropped addresses all count.
  for (const auto& c : cases) EXPECT_EQ(rankLANAddresses(c.in), c.want) << c.what;
}

// Uses the real interfaces of the machine running the test, so it asserts rules about the
// addresses and not their values. It needs a loopback interface that is up and holds 127.0.0.1.
TEST(LanRankingTest, ThisMachineListsItsLoopbackAndRanksNoneOfIt) {
  auto interfaces = listNetInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  // Without this flag the test would also pass if the loop never met a loopback interface.
  bool sawLoopback = false;
  for (const auto& i : *interfaces) {
    if (i.Loopback && i.Up) {
      sawLoopback = true;
      EXPECT_NE(std::find(i.Addrs.begin(), i.Addrs.end(), "127.0.0.1"), i.Addrs.end()) << i.Name;
    }
  }
  EXPECT_TRUE(sawLoopback);
  // On a machine without a network this list can be empty, and then the loop checks nothing.
  for (const auto& ip : getLocalLANIPs()) {
    EXPECT_FALSE(ip.starts_with("127.") || ip.starts_with("169.254.")) << ip;
    // A colon would mean an IPv6 address; only IPv4 text may come out of the ranking.
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  }
}

// Each address keeps its place and gets the port appended; an empty list still gives one URL.
TEST(LanRankingTest, UrlsFallBackToLoopback) {
  EXPECT_EQ(lanURLs({}, 1339), std::vector<std::string>{"http://127.0.0.1:1339"});
  EXPECT_EQ(lanURLs({"192.168.1.23", "10.0.0.5"}, 8080),
            (std::vector<std::string>{"http://192.168.1.23:8080", "http://10.0.0.5:8080"}));
}

// The age is cut to whole seconds before it is compared with the limit: 300999 ms becomes 300 and
// still counts as connected, while 301 s does not.
TEST(AdminStatusTest, ConnectedWithinThreeHundredSeconds) {
  using namespace std::chrono;
  auto now = system_clock::now();
  struct Case {
    const char* ip;
    system_clock::duration ago;
    int64_t wantAgo;
    bool wantConnected;
  } cases[] = {
      {"192.168.1.50", seconds(300), 300, true},
      {"192.168.1.50", seconds(301), 301, false},
      {"192.168.1.50", milliseconds(300999), 300, true},  // the fraction is dropped
      {"192.168.1.50", seconds(-20), 0, true},            // a clock step back counts as now
      {"", seconds(5), 0, false},
  };
  for (const auto& c : cases) {
    // Turns the age into a last-seen time. An age of -20 s gives a moment 20 s after now, which
    // must come out as 0 and not as a negative age.
    auto info = clientInfoAt(c.ip, now - c.ago, now);
    EXPECT_EQ(info.IP, c.ip);
    // Without an address there is no client, so the last row's 5 s are reported as 0.
    EXPECT_EQ(info.SeenAgoSec, c.wantAgo) << c.ip << " " << c.wantAgo;
    EXPECT_EQ(info.Connected, c.wantConnected) << c.wantAgo;
  }
}

TEST(AdminStatusTest, RecordTakesTheClientAndAddressesGiven) {
  using namespace std::chrono;
  testing::TempDir tmp;
  ConfigStore config(tmp.path());
  ActivityLog log;
  ClientTracker clients(log);
  MediaTools tools;
  auto now = system_clock::now();
  // One second past the limit, measured from the same now that is passed below; a second clock
  // reading could turn 301 into 302.
  clients.record("192.168.1.50", "ping", now - seconds(301));
  // The empty address list at the end makes lanUrls fall back to loopback, with the port given
  // here.
  auto j = toJSON(buildAdminStatus({config, clients, log, tools, 4242, nullptr}, now, {}));
  EXPECT_EQ(j["lanUrls"], ordered_json::array({"http://127.0.0.1:4242"}));
  EXPECT_EQ(j["client"]["ip"], "192.168.1.50");
  EXPECT_EQ(j["client"]["seenAgoSec"], 301);
  EXPECT_EQ(j["client"]["connected"], false);
  EXPECT_EQ(j["discoveryPort"], 13399);
  // Empty lists are written as lists, never as null.
  EXPECT_TRUE(j["roots"].is_array());
  EXPECT_TRUE(j["networkSources"].is_array());
  EXPECT_TRUE(j["logs"].is_array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Names and order are both compared, so adding, dropping or moving a member of the record means
  // changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"hostName", "port", "discoveryPort", "lanUrls",
                                            "ffmpegReady", "ffprobeReady", "totalVideos", "roots",
                                            "networkSources", "autostart", "autostartSupported",
                                            "browseSupported", "client", "logs", "subtitles"}));
}

// Host must name this machine by a loopback address, localhost or its bare name, and an Origin,
// when sent, must be plain http with the same host and port. A port left out of the Origin means
// 80: it matches a Host on port 80 but not one on 1339.
TEST(AdminGuardTest, BrowserHeadersMustNameThisServerOnLoopback) {
  struct Case {
    const char* host;
    const char* origin;
    bool pass;
  } cases[] = {
      {"", "", true},  // a local tool that sends neither
      {"127.0.0.1:1339", "", true},
      {"localhost:1339", "", true},
      {"[::1]:1339", "", true},
      {"127.0.0.1:1339", "http://127.0.0.1:1339", true},
      {"127.0.0.1:1339", "http://localhost:1339", false},  // another origin than the page's
      {"[::1]:1339", "http://[::1]:1339", true},
      {"localhost", "http://localhost", true},
      {"127.0.0.1:80", "http://127.0.0.1", true},
      {"evil.example:1339", "", false},  // a rebinding domain
      {"192.168.1.23:1339", "", false},
      {"127.0.0.1:1339", "http://evil.example", false},
      {"127.0.0.1:1339", "https://127.0.0.1:1339", false},
      {"127.0.0.1:1339", "http://127.0.0.1:8080", false},  // another local site
      {"127.0.0.1:1339", "http://127.0.0.1", false},
      {"127.0.0.1:1339", "null", false},
      {"", "http://127.0.0.1:1339", false},
      {"127.0.0.1:1339", "http://127.0.0.1:1339.evil.example", false},
      // The page opened under the machine's own name, or another loopback address.
      {"mypc:1339", "", true},
      {"MyPC:1339", "http://mypc:1339", true},
      {"127.0.0.2:1339", "http://127.0.0.2:1339", true},
      {"127.0.1.1:1339", "", true},
      {"[::ffff:127.0.0.1]:1339", "", true},
      {"localhost:1339", "http://localhost:1339", true},
      {"mypc:1339", "http://127.0.0.1:1339", false},
      // Names the headset may use, but never the dashboard.
      {"mypc.fritz.box:1339", "", false},
      {"mypc.local:1339", "", false},
      {"192.168.1.23:1339", "http://192.168.1.23:1339", false},
      {"[fe80::1]:1339", "", false},
      {"localhost:http", "", false},
      {"127.0.0.1:1339", "http://127.0.0.1:abc", false},
  };
  // The domain makes mypc.fritz.box a name the server knows as its own, so that row shows a known
  // name being refused and not merely a strange one.
  HostIdentity self{"mypc", {"fritz.box"}};
  for (const auto& c : cases) {
    Request req;
    // The caller is on loopback in every row, which leaves the headers to decide.
    req.peer = "127.0.0.1:5000";
    // An empty string in the table means the header is not sent at all, which differs from sending
    // it with an empty value.
    if (*c.host) req.headers.emplace_back("Host", c.host);
    if (*c.origin) req.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(isLoopbackBrowserRequest(req, self), c.pass) << c.host << " / " << c.origin;
  }
}

// Sends each admin path through the router from three foreign callers, 21 requests in all, and
// expects the same refusal each time.
TEST(AdminGuardTest, EveryAdminRouteRefusesOtherMachines) {
  Server s("");
  // Dispatching without a socket lets the test set any peer address it likes.
  Router router = routes(s);
  for (const char* path : {"/api/admin/status", "/api/admin/roots", "/api/admin/network-sources",
                           "/api/admin/settings", "/api/admin/browse", "/api/admin/open-folder",
                           "/api/admin/rescan"}) {
    // A private IPv4 address, a link-local IPv6 address and an IPv4 address in mapped form: none
    // of them is loopback, however it is written.
    for (const char* peer : {"192.168.1.23:50000", "[fe80::1]:50000", "[::ffff:10.0.0.5]:1"}) {
      Request req;
      req.method = "POST";
      req.path = path;
      req.peer = peer;
      req.body = R"({"dir": "/"})";
      Response w;
      router.dispatch(req, w);
      // The same answer for every path, whatever its handler would make of this method and body.
      EXPECT_EQ(w.status, 403) << path << " from " << peer;
      EXPECT_EQ(w.body, "localhost only\n") << path;
    }
  }
}

}  // namespace
}  // namespace kelloma
