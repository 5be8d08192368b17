// The server, a desktop program, started from a console the way cmd.exe starts one: without
// standard handles unless they were redirected. What it writes must still reach the console.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/windows/command_line_quoting.h"
#include "platform/windows/wide.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// A console of the test's own, new and empty, for the programs it starts; hidden where the system
// would show its window.
class FreshConsole {
 public:
  FreshConsole() {
    ::FreeConsole();
    ok_ = ::AllocConsole();
    if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
  }
  ~FreshConsole() { ::FreeConsole(); }
  bool ok() const { return ok_; }

  // Everything written to the console so far, its lines joined by line feeds, blanks trimmed.
  std::string text() const {
    HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out, &info);
    std::string text;
    std::wstring line(info.dwSize.X, L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD n = 0;
      ::ReadConsoleOutputCharacterW(out, line.data(), info.dwSize.X, COORD{0, y}, &n);
      std::string row = fromWide(std::wstring_view(line.data(), n));
      row.erase(row.find_last_not_of(' ') + 1);
      text += row + "\n";
    }
    ::CloseHandle(out);
    return text;
  }

 private:
  bool ok_ = false;
};

// Runs the server with args from the test's console, giving it standard error only when errFile
// is not empty, and returns its exit status.
int runFromConsole(const std::vector<std::string>& args, const std::string& errFile) {
  std::vector<std::string> argv{KELLOMA_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command = windowsCommandLine(argv);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = nullptr;
  if (!errFile.empty()) {
    err = ::CreateFileW(widePath(errFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                        CREATE_ALWAYS, 0, nullptr);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // none but the redirected one, as from cmd.exe
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, err != nullptr, 0,
                                  nullptr, nullptr, &si, &pi);
  if (err) ::CloseHandle(err);
  if (!started) return -1;
  ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}

TEST(ConsoleStreamsTest, WhatTheServerWritesReachesTheConsoleItWasStartedFrom) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool redirected;  // standard error into a file
    int status;
    std::string text;  // in the console, or in the file when redirected
  };
  const Case cases[] = {
      {"usage after an unknown flag",
       {"-bogus"},
       false,
       2,
       "flag provided but not defined: -bogus"},
      {"the process log of a failed listen",
       {"-no-tray", "-addr", "127.0.0.1:notaport"},
       false,
       1,
       "listen 127.0.0.1:notaport: "},
      {"usage redirected to a file", {"-bogus"}, true, 2, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshConsole console;
    ASSERT_TRUE(console.ok()) << "no console: " << systemMessage(::GetLastError());
    std::string errFile = c.redirected ? tmp.sub("err.txt") : "";
    EXPECT_EQ(runFromConsole(c.args, errFile), c.status);
    std::string shown = console.text();
    if (c.redirected) {
      auto written = readFile(errFile);
      ASSERT_TRUE(written.ok());
      EXPECT_NE(written->find(c.text), std::string::npos) << *written;
      EXPECT_EQ(shown.find(c.text), std::string::npos) << "also in the console:\n" << shown;
    } else {
      EXPECT_NE(shown.find(c.text), std::string::npos) << "the console shows:\n" << shown;
    }
  }
}

}  // namespace
}  // namespace kelloma
