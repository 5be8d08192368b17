/*
 * Checks how command-line arguments become settings or an early exit, and how a port is taken from
 * a listen address. parseFlags returns a variant: Flags when the arguments are accepted, FlagsExit
 * with a text and an exit status otherwise. The tests run tables of cases, and a failed check
 * prints the input or expected text it was about.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "util/host_port.h"

namespace kelloma {
namespace {

// One dash or two mean the same, and a string value follows "=" or is the next argument. A boolean
// takes a value only after "=", so in "-no-tray extra -open" the word "extra" is no value: it ends
// the flags, leaving noTray true and open false.
TEST(FlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, name;
    bool noTray, open;
  } cases[] = {
      {{}, ":1339", "", false, false},
      {{"-addr", "0.0.0.0:8080"}, "0.0.0.0:8080", "", false, false},
      {{"--addr=127.0.0.1:9"}, "127.0.0.1:9", "", false, false},
      {{"-name", "Living room", "-no-tray"}, ":1339", "Living room", true, false},
      {{"--no-tray=false", "-open"}, ":1339", "", false, true},
      {{"-open=true", "-no-tray=1"}, ":1339", "", true, true},
      {{"-name="}, ":1339", "", false, false},
      // Flags end at the first argument that is none, and after "--".
      {{"-no-tray", "extra", "-open"}, ":1339", "", true, false},
      {{"--", "-open"}, ":1339", "", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseFlags("kelloma-server", c.args);
    // Must stop the test here, as std::get throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<Flags>(parsed)) << ::testing::PrintToString(c.args);
    const auto& f = std::get<Flags>(parsed);
    EXPECT_EQ(f.addr, c.addr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.name, c.name) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.noTray, c.noTray) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.open, c.open) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, RefusedCommandLinesPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-open=maybe"}, "invalid boolean value \"maybe\" for -open: parse error"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto parsed = parseFlags("kelloma-server", c.args);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(parsed)) << c.problem;
    const auto& exit = std::get<FlagsExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    // The problem has the first line to itself; the usage text follows, recognised below by its
    // line for the address flag.
    EXPECT_TRUE(exit.text.starts_with(c.problem + "\n")) << exit.text;
    EXPECT_NE(exit.text.find("listen address (default \":1339\")"), std::string::npos);
  }
}

// Asking for help ends the program through the same FlagsExit as a mistake, but with status 0.
TEST(FlagsTest, HelpPrintsEveryFlagAndExits0) {
  for (const char* help : {"-h", "--help", "-help"}) {
    auto parsed = parseFlags("kelloma-server", {help});
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(parsed));
    const auto& exit = std::get<FlagsExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    for (const char* text :
         {"-addr string", "server display name", "run headless without system tray",
          "open dashboard in browser on startup"}) {
      EXPECT_NE(exit.text.find(text), std::string::npos) << text;
    }
  }
}

// Anything but a numeric port falls back to 1339: a service name, an empty port, trailing letters,
// an unclosed bracket. In "::1:80" the 80 does not count either, because an IPv6 address needs
// brackets to carry a port.
TEST(AnnouncedPortTest, PortPartOrDefault) {
  struct Case {
    const char* addr;
    int port;
  } cases[] = {
      {":1339", 1339},          {"0.0.0.0:8080", 8080}, {"[::1]:9000", 9000},
      {"localhost:http", 1339}, {"1.2.3.4", 1339},      {"::1:80", 1339},
      {"host:", 1339},          {"host:12ab", 1339},    {"[::1:80", 1339},
  };
  for (const auto& c : cases) EXPECT_EQ(announcedPort(c.addr), c.port) << c.addr;
}

}  // namespace
}  // namespace kelloma
