// The real server binary: start-up, the port claim and the second copy, and tray-mode shutdown.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "http/reply.h"
#include "http/router.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "robustness/hostile_wire.h"
#include "support/fake_engines.h"
#include "support/http_client.h"
#include "support/linux_only.h"
#include "support/loopback_server.h"
#include "support/server_process.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::ServerProcess;

// A folder with an xdg-open that records the address it was asked to open.
struct FakeOpener {
  testing::StandInTools tools;
  std::string log = tools.file("opened.txt");
  FakeOpener() { tools.add("xdg-open", "#!/bin/sh\necho \"$@\" >> '" + log + "'\n"); }
  std::string pathEnv() const { return tools.pathEnv(); }
  // What was opened, once the detached opener has run.
  std::string opened() const {
    for (int i = 0; i < 200; ++i) {
      auto text = readFile(log);
      if (text.ok() && !text->empty()) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
};

TEST(StartupTest, ServesAndAnswersUnknownPathsWith404) {
  ServerProcess server;
  auto reply = testing::httpGet(server.port(), "/favicon.ico");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  std::string err = server.stderrText();
  EXPECT_NE(err.find("Kelloma server listening on 127.0.0.1:" + std::to_string(server.port()) +
                     " (ffmpeg=true, roots=0)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(server.dataDir() + "/thumbs")));
}

TEST(StartupTest, SecondHeadlessCopyLogsTheListenErrorAndExits1) {
  ServerProcess first;
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  std::string err;
  int status =
      testing::runServerToEnd({"--no-tray", "--addr", addr}, {{"HOME", first.home()}}, err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find(" listen " + addr + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
}

TEST(StartupTest, SecondTrayCopyOpensTheFirstCopysDashboardAndExits0) {
  ServerProcess first;
  FakeOpener opener;
  std::string err;
  int status = testing::runServerToEnd({"--addr", "127.0.0.1:" + std::to_string(first.port())},
                                       {{"HOME", first.home()}, {"PATH", opener.pathEnv()}}, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(opener.opened(), "http://127.0.0.1:" + std::to_string(first.port()) + "/\n");
}

// Only a copy of this server that answers its ping counts as "already running": a port another
// program holds and an address that cannot be listened on end the tray start with status 1 and
// the reason in the log, and open no page.
TEST(StartupTest, TrayStartOpensNothingButARunningCopyOfItself) {
  Router foreign;
  foreign.handle("/", [](const Request&, Response& w) {
    w.setHeader("Content-Type", "text/html");
    w.body = "<html>router settings</html>";
  });
  LoopbackServer other(foreign);
  struct Case {
    std::string addr;
    std::string why;
  } cases[] = {
      {other.baseURL().substr(std::string_view("http://").size()), "already in use"},
      {"127.0.0.1:70000", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    FakeOpener opener;
    testing::TempDir home;
    std::string err;
    int status = testing::runServerToEnd({"--addr", c.addr},
                                         {{"HOME", home.path()}, {"PATH", opener.pathEnv()}}, err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find(" listen " + c.addr + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_TRUE(testing::waitUntilNoneMention(opener.tools.bin()));
    EXPECT_FALSE(readFile(opener.log).ok());
  }
}

TEST(StartupTest, TrayModeQuitsOnSigtermWithStatus0) {
  FakeOpener opener;
  ServerProcess::Options opts;
  opts.headless = false;
  opts.args = {"--open"};
  opts.env = {{"PATH", opener.pathEnv()}};
  ServerProcess server(opts);
  EXPECT_EQ(testing::httpGet(server.port(), "/nothing").status, 404);
  EXPECT_EQ(opener.opened(), "http://127.0.0.1:" + std::to_string(server.port()) + "/\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(testing::httpGet(server.port(), "/nothing").status, 0);  // nothing listens now
}

// A home whose configuration has the root "m" on lib/m, with the video a.mp4 (not a real one:
// every probe of it fails).
std::string homeWithOneVideo(const testing::TempDir& tmp) {
  std::string dir = tmp.mkdir("lib/m");
  tmp.write("lib/m/a.mp4", "not really a video");
  json cfg{{"roots", json::array({{{"id", "m"}, {"label", "m"}, {"dir", dir}}})}};
  tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
  return tmp.sub("home");
}

// Kills what a test's stand-in tools left behind when the server failed to, with the programs
// they started (each tool runs in a process group of its own).
void killLeftovers(const testing::StandInTools& tools) {
  for (int pid : testing::processesMentioning(tools.bin())) testing::killProcessTree(pid);
}

// A quit must not wait for requests still running, nor leave their programs behind.
TEST(StartupTest, QuitCutsOffRequestsInFlightAndEndsTheirPrograms) {
  struct Case {
    const char* name;
    bool headless;
    const char* tool;
    const char* method;
    const char* target;
  } cases[] = {
      {"folder picker left open, tray mode", false, "zenity", "POST", "/api/admin/browse"},
      {"thumbnail run, headless", true, "ffmpeg", "GET", "/api/thumb?root=m&path=a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::StandInTools tools;
    tools.add(c.tool, "#!/bin/sh\nsleep 1000\n");
    ServerProcess::Options opts;
    opts.headless = c.headless;
    opts.home = homeWithOneVideo(tmp);
    opts.env = {{"PATH", tools.pathEnv()}};
    ServerProcess server(opts);
    testing::HttpReply reply;
    std::thread client([&] { reply = testing::httpRequest(server.port(), c.method, c.target); });
    EXPECT_TRUE(
        testing::waitUntil([&] { return !testing::processesMentioning(tools.bin()).empty(); }));
    server.signal(SIGTERM);
    bool ended = testing::waitUntil([&] { return !server.running(); });
    EXPECT_TRUE(ended) << "still running after SIGTERM";
    if (!ended) server.kill();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_TRUE(testing::waitUntilNoneMention(tools.bin())) << c.tool << " outlived the server";
    killLeftovers(tools);
    client.join();
    EXPECT_EQ(reply.status, 0) << "answered instead of cut off: " << reply.body;
  }
}

// The page that asked for the folder picker went away: the picker closes with it.
TEST(StartupTest, ClientLeavingClosesItsFolderPicker) {
  testing::StandInTools tools;
#ifdef _WIN32
  const char* picker = "powershell";
#else
  const char* picker = "zenity";
#endif
  tools.add(picker, "#!/bin/sh\nsleep 1000\n");
  ServerProcess::Options opts;
  opts.env = {{"PATH", tools.pathEnv()}};
  ServerProcess server(opts);
  testing::WireConnection page(server.port());
  EXPECT_TRUE(page.send("POST /api/admin/browse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(
      testing::waitUntil([&] { return !testing::processesMentioning(tools.bin()).empty(); }));
  page.close();
  EXPECT_TRUE(testing::waitUntilNoneMention(tools.bin()));
  killLeftovers(tools);
  EXPECT_EQ(testing::httpGet(server.port(), "/nothing").status, 404);
}

// What a program the server starts inherits: only its standard streams. A child holding the
// listening socket would keep the port after the server ends, and one holding another child's
// output pipe would hide that child's end of output. The server's own descriptors are all marked
// close-on-exec as well.
TEST(StartupTest, ChildProgramsInheritNoDescriptorOfTheServer) {
  testing::TempDir tmp;
  for (int i = 0; i < 4; ++i) tmp.write("lib/m/v" + std::to_string(i) + ".mp4", "x");
  testing::StandInTools tools;
  std::string listings = tools.file("fds");
  // An ffprobe that writes down its descriptors above 2, then stays a moment so that its own
  // pipe is open while the next probes start.
  tools.add("ffprobe", std::string("#!/usr/bin/python3\nimport time\n") +
                           testing::kPythonInheritedDescriptors + "with open('" + listings +
                           "', 'a') as f:\n"
                           "    f.write(' '.join(sorted(fds)) + '\\n')\n"
                           "time.sleep(0.5)\n");
  json cfg{{"roots", json::array({{{"id", "m"}, {"label", "m"}, {"dir", tmp.sub("lib/m")}}})}};
  tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
  ServerProcess::Options opts;
  opts.home = tmp.sub("home");
  opts.env = {{"PATH", tools.pathEnv()}};
  ServerProcess server(opts);
  testing::WireConnection idle(server.port());  // a client connection the server holds open
  EXPECT_EQ(testing::httpGet(server.port(), "/api/list?root=m").status, 200);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readLines(listings).size() >= 4; }));
  for (const auto& line : testing::readLines(listings)) EXPECT_EQ(line, "");

  auto inherited = testing::inheritableDescriptors(server.pid());
  EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);
}

TEST(StartupTest, OpenFlagDoesNothingHeadless) {
  FakeOpener opener;
  ServerProcess::Options opts;
  opts.args = {"--open"};
  opts.env = {{"PATH", opener.pathEnv()}};
  { ServerProcess server(opts); }
  // The server is gone and so is any opener it started, so nothing more can be recorded.
  EXPECT_TRUE(testing::waitUntilNoneMention(opener.tools.bin()));
  EXPECT_FALSE(readFile(opener.log).ok());
}

TEST(StartupTest, BadFlagsExit2) {
  std::string err;
  EXPECT_EQ(testing::runServerToEnd({"--bogus"}, {}, err), 2);
  EXPECT_NE(err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_EQ(testing::runServerToEnd({"-h"}, {}, err), 0);
  EXPECT_NE(err.find("Usage of"), std::string::npos);
}

}  // namespace
}  // namespace kelloma
