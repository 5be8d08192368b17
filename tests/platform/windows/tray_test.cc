// The Windows tray driven through its window as the shell and the menu drive it: the icon's mouse
// events, the menu's items, the end of the session and the system's quit request. Needs a desktop
// that can make windows (under Wine without a display, the prefix's null graphics driver, as
// scripts/test-windows sets it).
#include "platform/tray.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "platform/quit_signals.h"
#include "platform/windows/ui_language.h"
#include "platform/windows/wide.h"

namespace kelloma {
namespace {

constexpr UINT kTrayCallback = 0x401;
constexpr auto kPatience = std::chrono::seconds(10);

// What the tray's callbacks saw; the counts may be read from any thread.
struct Calls {
  std::atomic<int> toggles{0}, rescans{0}, quits{0};
  std::atomic<DWORD> callbackThread{0};  // the thread of the latest callback
  std::atomic<bool> autostartOn{false};
};

// Polls until found() gives something other than its empty value or the patience runs out.
template <typename F>
auto waitFor(F found) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto value = found();
  while (!value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = found();
  }
  return value;
}

// A tray running on a thread of its own, as the server's main thread runs it.
class RunningTray {
 public:
  RunningTray() {
    options_.tipText = "Kelloma Server · :1339";
    options_.dashboardURL = "http://127.0.0.1:1339/";
    auto note = [this] { calls.callbackThread = ::GetCurrentThreadId(); };
    options_.iconPNG = kellomaTrayIconPNG();
    options_.iconSize = kTrayIconSize;
    options_.menuItems = [this](bool chinese) {
      return trayMenuItems(chinese, calls.autostartOn.load());
    };
    options_.onToggleAutostart = [this, note] {
      note();
      ++calls.toggles;
    };
    options_.onRescan = [this, note] {
      note();
      ++calls.rescans;
    };
    options_.onQuit = [this, note] {
      note();
      ++calls.quits;
    };
    thread_ = std::thread([this] {
      threadID_ = ::GetCurrentThreadId();
      runPlatformTray(options_);
      ended_.set_value();
    });
    window = waitFor([] { return ::FindWindowW(L"KellomaTrayWindowClass", L"Kelloma Server"); });
  }

  ~RunningTray() {
    if (endedFuture_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (window) {
        ::PostMessageW(window, WM_COMMAND, kTrayQuit, 0);
      } else {
        ::PostThreadMessageW(threadID_, WM_QUIT, 0, 0);
      }
    }
    thread_.join();
  }

  DWORD threadID() const { return threadID_; }
  // Whether runPlatformTray has returned, waiting for it up to the patience.
  bool ended() { return endedFuture_.wait_for(kPatience) == std::future_status::ready; }

  HWND window = nullptr;
  Calls calls;

 private:
  TrayOptions options_;
  std::promise<void> ended_;
  std::future<void> endedFuture_ = ended_.get_future();
  std::atomic<DWORD> threadID_{0};
  std::thread thread_;
};

#define ASSERT_TRAY_WINDOW(tray)                                                                  \
  ASSERT_NE((tray).window, nullptr) << "no tray window; under Wine without a display the prefix " \
                                       "needs the null graphics driver (scripts/test-windows)"

TEST(WindowsTrayTest, ItemsAndClicksRunTheirActionsOnTheTrayThread) {
  RunningTray tray;
  ASSERT_TRAY_WINDOW(tray);
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    int toggles, rescans;  // totals after the message
  };
  const Case cases[] = {
      {"autostart item", WM_COMMAND, kTrayToggleAutostart, 0, 1, 0},
      {"rescan item", WM_COMMAND, kTrayRescan, 0, 1, 1},
      {"rescan as an accelerator (high word 1)", WM_COMMAND, MAKEWPARAM(kTrayRescan, 1), 0, 1, 2},
      {"unknown item", WM_COMMAND, 1999, 0, 1, 2},
      {"mouse moving over the icon", kTrayCallback, 0, WM_MOUSEMOVE, 1, 2},
      {"middle button on the icon", kTrayCallback, 0, WM_MBUTTONUP, 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(::SendMessageW(tray.window, c.message, c.wParam, c.lParam), 0) << c.what;
    EXPECT_EQ(tray.calls.toggles, c.toggles) << c.what;
    EXPECT_EQ(tray.calls.rescans, c.rescans) << c.what;
  }
  EXPECT_EQ(tray.calls.callbackThread, tray.threadID());
  EXPECT_EQ(tray.calls.quits, 0);

  ::SendMessageW(tray.window, WM_COMMAND, kTrayQuit, 0);
  ASSERT_TRUE(tray.ended()) << "the quit item ends the tray";
  EXPECT_EQ(tray.calls.quits, 1);
  EXPECT_EQ(tray.calls.callbackThread, tray.threadID());
  EXPECT_FALSE(::IsWindow(tray.window));
}

// The open popup menu of the tray's thread, once it shows.
HMENU openMenu(RunningTray& tray, HWND& popup) {
  popup = waitFor([&] {
    HWND w = ::FindWindowW(L"#32768", nullptr);
    return w && ::GetWindowThreadProcessId(w, nullptr) == tray.threadID() ? w : nullptr;
  });
  return popup ? reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0)) : nullptr;
}

void pressKey(HWND popup, WPARAM key) { ::PostMessageW(popup, WM_KEYDOWN, key, 0); }

TEST(WindowsTrayTest, MenuIsBuiltAnewInTheUsersLanguageEachTimeItShows) {
  RunningTray tray;
  ASSERT_TRAY_WINDOW(tray);
  bool chinese = languageIsChinese(::GetUserDefaultUILanguage());
  struct Showing {
    LPARAM event;  // what the icon reports
    bool autostartOn;
  };
  const Showing showings[] = {{WM_RBUTTONUP, false}, {WM_CONTEXTMENU, true}};
  for (const Showing& s : showings) {
    SCOPED_TRACE(s.event == WM_RBUTTONUP ? "right button up" : "context menu");
    tray.calls.autostartOn = s.autostartOn;
    ::PostMessageW(tray.window, kTrayCallback, 0, s.event);
    HWND popup = nullptr;
    HMENU menu = openMenu(tray, popup);
    ASSERT_NE(menu, nullptr) << "no menu showed";

    auto want = trayMenuItems(chinese, s.autostartOn);
    ASSERT_EQ(::GetMenuItemCount(menu), static_cast<int>(want.size()));
    for (int i = 0; i < static_cast<int>(want.size()); ++i) {
      UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
      EXPECT_EQ((state & MF_SEPARATOR) != 0, want[i].Separator) << i;
      EXPECT_EQ((state & MF_CHECKED) != 0, want[i].Checked) << i;
      if (want[i].Separator) continue;
      EXPECT_EQ(::GetMenuItemID(menu, i), static_cast<UINT>(want[i].ID)) << i;
      wchar_t label[64] = {};
      ::GetMenuStringW(menu, i, label, 64, MF_BYPOSITION);
      EXPECT_EQ(fromWide(label), want[i].Label) << i;
    }

    // Down three times from nothing chosen reaches the rescan item.
    for (WPARAM key : {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}) pressKey(popup, key);
    int rescans = tray.calls.rescans.load() + 1;
    EXPECT_TRUE(waitFor([&] { return tray.calls.rescans == rescans; }))
        << "the chosen item reaches the tray as its command";
    EXPECT_TRUE(waitFor([&] { return !::IsMenu(menu); })) << "the shown menu is destroyed";
  }

  // A menu dismissed without a choice runs nothing, and the tray carries on.
  ::PostMessageW(tray.window, kTrayCallback, 0, WM_RBUTTONUP);
  HWND popup = nullptr;
  HMENU menu = openMenu(tray, popup);
  ASSERT_NE(menu, nullptr);
  pressKey(popup, VK_ESCAPE);
  EXPECT_TRUE(waitFor([&] { return !::IsMenu(menu); }));
  EXPECT_EQ(::SendMessageW(tray.window, WM_NULL, 0, 0), 0);
  EXPECT_EQ(tray.calls.rescans, 2);
  EXPECT_EQ(tray.calls.toggles, 0);
  EXPECT_EQ(tray.calls.quits, 0);
}

TEST(WindowsTrayTest, SessionEndShutsTheServerDownBeforeTheMessageReturns) {
  RunningTray tray;
  ASSERT_TRAY_WINDOW(tray);
  // The session's end was called off: nothing happens.
  ::SendMessageW(tray.window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(tray.calls.quits, 0);
  EXPECT_TRUE(::IsWindow(tray.window));

  // The system may end the process as soon as the window has answered.
  ::SendMessageW(tray.window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(tray.calls.quits, 1);
  ASSERT_TRUE(tray.ended()) << "the tray ends with the session";
  EXPECT_EQ(tray.calls.quits, 1) << "the quit runs once";
}

TEST(WindowsTrayTest, WindowClassCarriesTheDrawnIcon) {
  RunningTray tray;
  ASSERT_TRAY_WINDOW(tray);
  auto icon = reinterpret_cast<HICON>(::GetClassLongPtrW(tray.window, GCLP_HICON));
  ASSERT_NE(icon, nullptr) << "the PNG did not become an icon";
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = kTrayIconSize;
  bmi.bmiHeader.biHeight = -kTrayIconSize;  // top row first
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  BITMAP colour{};
  ASSERT_NE(info.hbmColor, nullptr);
  ::GetObjectW(info.hbmColor, sizeof(colour), &colour);
  EXPECT_EQ(colour.bmWidth, kTrayIconSize);
  EXPECT_EQ(colour.bmHeight, kTrayIconSize);
  uint8_t bgra[kTrayIconSize * kTrayIconSize * 4] = {};
  HDC dc = ::GetDC(nullptr);
  int rows = ::GetDIBits(dc, info.hbmColor, 0, kTrayIconSize, bgra, &bmi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ASSERT_EQ(rows, kTrayIconSize);

  // Opaque pixels keep the drawn colour; the corner outside the rounded square is transparent.
  TrayIconImage drawn = drawKellomaTrayIcon();
  for (auto [x, y] : {std::pair{16, 16}, {4, 28}, {14, 7}, {27, 16}}) {
    const uint8_t* want = drawn.pixel(x, y);
    const uint8_t* got = &bgra[(y * kTrayIconSize + x) * 4];
    ASSERT_EQ(want[3], 255) << x << "," << y;
    EXPECT_EQ(got[3], 255) << x << "," << y;
    EXPECT_EQ(got[2], want[0]) << x << "," << y;
    EXPECT_EQ(got[1], want[1]) << x << "," << y;
    EXPECT_EQ(got[0], want[2]) << x << "," << y;
  }
  EXPECT_EQ(bgra[3], 0) << "pixel (0, 0)";
}

// A notification area the test runs itself: a window of the taskbar's class, on a thread of its
// own, that takes every icon message it is sent (the shell's icon calls arrive as WM_COPYDATA).
class FakeTaskbar {
 public:
  FakeTaskbar() {
    thread_ = std::thread([this] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = [](HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_COPYDATA) {
          ++iconMessages;
          return LRESULT{TRUE};
        }
        return ::DefWindowProcW(w, message, wParam, lParam);
      };
      windowClass.hInstance = ::GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"Shell_TrayWnd";
      ::RegisterClassW(&windowClass);
      window_ = ::CreateWindowExW(0, L"Shell_TrayWnd", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
      threadID_ = ::GetCurrentThreadId();
      made_.set_value();
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      ::DestroyWindow(window_);
      ::UnregisterClassW(L"Shell_TrayWnd", windowClass.hInstance);
    });
    made_.get_future().wait();
  }
  ~FakeTaskbar() {
    ::PostThreadMessageW(threadID_, WM_QUIT, 0, 0);
    thread_.join();
  }

  static inline std::atomic<int> iconMessages{0};

 private:
  std::promise<void> made_;
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadID_ = 0;
};

// Started at logon, the program may come before the taskbar: the icon is added once the taskbar
// is there. A restarted taskbar ("TaskbarCreated") has forgotten every icon: it is added again.
TEST(WindowsTrayTest, IconComesWithTheTaskbarAndBackAfterItRestarts) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr) {
    GTEST_SKIP() << "a taskbar runs in this session already";
  }
  RunningTray tray;
  ASSERT_TRAY_WINDOW(tray);
  FakeTaskbar taskbar;
  EXPECT_TRUE(waitFor([] { return FakeTaskbar::iconMessages.load() > 0; }))
      << "the icon was not added once the taskbar came";
  int before = FakeTaskbar::iconMessages.load();
  ::SendMessageW(tray.window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_GT(FakeTaskbar::iconMessages.load(), before) << "the icon was not added again";
}

// The quit request stays set for the rest of the process, so it runs in a process of its own.
TEST(WindowsTrayTest, QuitRequestEndsTheTrayLikeTheQuitItem) {
  EXPECT_EXIT(
      {
        prepareQuitSignals();
        int quits = 0;
        {
          RunningTray tray;
          if (!tray.window) std::exit(2);
          requestQuit();
          if (!tray.ended()) std::exit(3);
          quits = tray.calls.quits;
        }
        std::exit(quits == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelloma
