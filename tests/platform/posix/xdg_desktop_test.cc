// The POSIX desktop helpers: the XDG autostart entry, and xdg-open and zenity found on the
// search path, each replaced by a stand-in script.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "api/server.h"
#include "app/tray_actions.h"
#include "platform/browser.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/posix/xdg.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::ScopedEnv;

std::string runningExecutable() {
  return pathText(std::filesystem::read_symlink("/proc/self/exe"));
}

class AutostartTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  ScopedEnv config{"XDG_CONFIG_HOME", tmp.sub("config")};
  std::string entry = tmp.sub("config/autostart/kelloma-server.desktop");
};

TEST_F(AutostartTest, OnOffAndOffAgain) {
  EXPECT_EQ(autostartEntryPath(), entry);
  EXPECT_FALSE(getAutostartEnabled());

  ASSERT_TRUE(setAutostartEnabled(true));
  EXPECT_TRUE(getAutostartEnabled());
  auto text = readFile(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"" + runningExecutable() + "\"\n"), std::string::npos) << *text;

  ASSERT_TRUE(setAutostartEnabled(false));
  EXPECT_FALSE(getAutostartEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(setAutostartEnabled(false));
  EXPECT_FALSE(getAutostartEnabled());
}

TEST_F(AutostartTest, AnyNonEmptyEntryCountsAsOn) {
  tmp.write("config/autostart/kelloma-server.desktop", "");
  EXPECT_FALSE(getAutostartEnabled());
  tmp.write("config/autostart/kelloma-server.desktop",
            "[Desktop Entry]\nType=Application\nExec=\"/opt/old/kelloma-server\"\n");
  EXPECT_TRUE(getAutostartEnabled());
}

TEST_F(AutostartTest, UnwritableFolderIsAnError) {
  tmp.write("config/autostart", "a file where the folder should be");
  Status st = setAutostartEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("autostart write failed"), std::string::npos);
}

TEST(AutostartLocation, FallsBackToHomeConfig) {
  ScopedEnv home("HOME", "/home/someone");
  for (const char* value : {"", "relative/config"}) {
    ScopedEnv config("XDG_CONFIG_HOME", value);
    EXPECT_EQ(xdgConfigHome(), "/home/someone/.config") << value;
    EXPECT_EQ(autostartEntryPath(), "/home/someone/.config/autostart/kelloma-server.desktop");
  }
}

TEST(AutostartEntry, ExecQuotesSpecialCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/kelloma-server", R"(Exec="/usr/bin/kelloma-server")"},
      {"/home/a b/k", R"(Exec="/home/a b/k")"},
      {"/x/$HOME/`id`/\"q\"", R"(Exec="/x/\\$HOME/\\`id\\`/\\"q\\"")"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
      {"/x/100%/k", R"(Exec="/x/100%%/k")"},
      {"/x/电影/k", R"(Exec="/x/电影/k")"},
  };
  for (const auto& [path, line] : cases) {
    auto text = autostartEntryText(path);
    ASSERT_TRUE(text) << path;
    EXPECT_NE(text->find(std::string("\n") + line + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(autostartEntryText("/x/new\nline"));
}

TEST_F(AutostartTest, TrayItemTogglesAndLogs) {
  Server s("");
  trayToggleAutostart(s);
  EXPECT_TRUE(getAutostartEnabled());
  trayToggleAutostart(s);
  EXPECT_FALSE(getAutostartEnabled());
  auto logs = s.log.snapshot();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Msg, "已开启 Windows 开机自启");
  EXPECT_EQ(logs[1].Msg, "已关闭 Windows 开机自启");
}

TEST_F(AutostartTest, TrayToggleFailureIsSilent) {
  tmp.write("config/autostart", "not a folder");
  Server s("");
  trayToggleAutostart(s);
  EXPECT_FALSE(getAutostartEnabled());
  EXPECT_TRUE(s.log.snapshot().empty());
}

// A folder of stand-in desktop programs that the test puts alone on the search path.
class StandInTest : public ::testing::Test {
 protected:
  void addProgram(const std::string& name, const std::string& body) {
    std::string path = tmp.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // Waits briefly for a file that a detached program writes.
  std::optional<std::string> waitForFile(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (auto text = readFile(path)) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Records the arguments one per line; written aside and renamed so a reader never sees half.
  std::string recordArgs(const std::string& out) {
    return "printf '%s\\n' \"$@\" > '" + out + ".tmp'\n/bin/mv '" + out + ".tmp' '" + out + "'\n";
  }

  testing::TempDir tmp;
  std::string bin = tmp.mkdir("bin");
  ScopedEnv path{"PATH", bin};
};

TEST_F(StandInTest, FolderOpenerGetsTheAbsoluteFolder) {
  std::string out = tmp.sub("opened.txt");
  addProgram("xdg-open", recordArgs(out));
  std::string dir = tmp.mkdir("视频 folder");
  ASSERT_TRUE(openFolderInOS(dir));
  EXPECT_EQ(waitForFile(out), dir + "\n");

  std::filesystem::remove(out);
  // A relative folder that looks like an option reaches the opener as a path.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  Status opened = openFolderInOS("-x");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(opened);
  EXPECT_EQ(waitForFile(out), tmp.sub("-x") + "\n");
}

TEST_F(StandInTest, BrowserOpenerGetsTheURL) {
  std::string out = tmp.sub("opened.txt");
  addProgram("xdg-open", recordArgs(out));
  ASSERT_TRUE(openURLInBrowser("http://127.0.0.1:1339/"));
  EXPECT_EQ(waitForFile(out), "http://127.0.0.1:1339/\n");
}

TEST_F(StandInTest, MissingOpenerIsAnError) {
  Status st = openFolderInOS(tmp.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xdg-open not found");
}

// What the folder picker makes of each way the dialog program ends. The arguments it is given are
// checked on every run.
TEST_F(StandInTest, PickerOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> program;  // the stand-in's script; none: no picker installed
    std::string path;                    // the folder picked, when the outcome is no error
    std::string error;                   // else part of the error
  } cases[] = {
      {"chosen folder", "printf '/home/u/视频 收藏 \\n'\n", "/home/u/视频 收藏", ""},
      {"cancelled", "exit 1\n", "", ""},
      {"failing", "echo 'cannot open display' >&2\nexit 255\n", "", "exit status 255"},
      {"missing", std::nullopt, "", "zenity not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = tmp.sub("args.txt");
    std::filesystem::remove(args);
    std::filesystem::remove(bin + "/zenity");
    if (c.program) addProgram("zenity", recordArgs(args) + *c.program);
    auto picked = pickFolderDialog();
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << picked.error().message();
      EXPECT_EQ(*picked, c.path);
    } else {
      ASSERT_FALSE(picked);
      EXPECT_NE(picked.error().message().find(c.error), std::string::npos)
          << picked.error().message();
    }
    if (c.program) {
      auto given = readFile(args);
      ASSERT_TRUE(given.ok()) << "the picker did not run";
      EXPECT_EQ(*given, "--file-selection\n--directory\n--title=选择要添加到 Kelloma 的视频目录\n");
    }
  }
}

}  // namespace
}  // namespace kelloma
