// The real server binary: start-up, the port claim and the second copy, and tray-mode shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_engines.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/file_io.h"

namespace kelloma {
namespace {

using testing::ServerProcess;

// A folder with an xdg-open that records the address it was asked to open.
struct FakeOpener {
  testing::TempDir dir;
  std::string log = dir.sub("opened.txt");
  FakeOpener() {
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + log + "'\n";
    std::string path = dir.write("bin/xdg-open", script);
    ::chmod(path.c_str(), 0755);
  }
  std::string pathEnv() const { return dir.sub("bin") + ":/usr/bin:/bin"; }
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
  struct stat st {};
  EXPECT_EQ(stat((server.dataDir() + "/thumbs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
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

TEST(StartupTest, OpenFlagDoesNothingHeadless) {
  FakeOpener opener;
  ServerProcess::Options opts;
  opts.args = {"--open"};
  opts.env = {{"PATH", opener.pathEnv()}};
  { ServerProcess server(opts); }
  // The server is gone and so is any opener it started, so nothing more can be recorded.
  EXPECT_TRUE(testing::waitUntilNoneMention(opener.dir.sub("bin")));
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
