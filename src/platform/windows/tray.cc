// The notification-area icon and its menu: a hidden window on the calling thread receives the
// icon's mouse events and the menu's commands, and its message loop is the tray's life.
#include "platform/tray.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/browser.h"
#include "platform/windows/quit_event.h"
#include "platform/windows/ui_language.h"
#include "platform/windows/wide.h"
#include "util/process_log.h"

namespace kelloma {
namespace {

constexpr const wchar_t* kWindowClass = L"KellomaTrayWindowClass";
constexpr const wchar_t* kWindowTitle = L"Kelloma Server";
constexpr UINT kTrayCallback = WM_USER + 1;  // the message the icon's mouse events arrive as
constexpr UINT kTrayIconID = 1;
// Adding the icon is tried again while the notification area is not there yet (a program started
// at logon may come before the shell), each time after twice the wait before, for a few minutes.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kFirstRetryMs = 500;
constexpr UINT kLongestRetryMs = 30000;
constexpr ULONGLONG kRetryForMs = 5 * 60 * 1000;
// Above the cursor, as from an icon at the bottom of the screen; either button chooses.
constexpr UINT kMenuFlags = TPM_BOTTOMALIGN | TPM_RIGHTBUTTON;

// The icon of options' PNG image; null when there is none or the system cannot read it.
HICON createKellomaTrayIcon(const TrayOptions& options) {
  if (options.iconPNG.empty()) return nullptr;
  std::string png = options.iconPNG;  // the call takes the bytes as writable
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(png.data()),
                                    static_cast<DWORD>(png.size()), TRUE, 0x30000, options.iconSize,
                                    options.iconSize, 0);
}

// One running tray; its window's user data points here.
struct Tray {
  const TrayOptions& options;
  HWND window = nullptr;
  HICON icon = nullptr;
  NOTIFYICONDATAW iconData{};
  bool ended = false;
  // Sent to every top-level window when the taskbar (re)starts, which forgets every icon.
  UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  UINT retryMs = kFirstRetryMs;
  ULONGLONG retryUntil = 0;  // GetTickCount64 time after which no retry is started

  // Puts the icon into the notification area, or, while the area cannot take it, tries again
  // later. A fresh start of the tries: the first and each after the taskbar restarts.
  void showIcon() {
    retryMs = kFirstRetryMs;
    retryUntil = ::GetTickCount64() + kRetryForMs;
    addIcon();
  }

  void addIcon() {
    // An icon the area still holds (a second "TaskbarCreated") takes the update instead.
    if (::Shell_NotifyIconW(NIM_ADD, &iconData) || ::Shell_NotifyIconW(NIM_MODIFY, &iconData)) {
      ::KillTimer(window, kRetryTimer);
      return;
    }
    if (::GetTickCount64() >= retryUntil) {
      processLog("tray: the notification area did not take the icon");
      return;
    }
    ::SetTimer(window, kRetryTimer, retryMs, nullptr);
    retryMs = std::min(retryMs * 2, kLongestRetryMs);
  }

  // Takes the icon out of the notification area and calls onQuit, the first time only: a session
  // that ends takes this path inside its message, the quit item after the loop.
  void end() {
    if (ended) return;
    ended = true;
    ::Shell_NotifyIconW(NIM_DELETE, &iconData);
    options.onQuit();
  }

  void showMenu() {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    bool chinese = languageIsChinese(::GetUserDefaultUILanguage());
    for (const TrayMenuItem& item : options.menuItems(chinese)) {
      if (item.Separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        ::AppendMenuW(menu, MF_STRING | (item.Checked ? MF_CHECKED : 0), item.ID,
                      toWide(item.Label).c_str());
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would stay open when the user clicks elsewhere.
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu, kMenuFlags, at.x, at.y, 0, window, nullptr);
    // Lets the next click after a dismissed menu reach its target rather than be swallowed.
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  void command(int id) {
    switch (id) {
      case kTrayOpenDashboard:
        (void)openURLInBrowser(options.dashboardURL);
        break;
      case kTrayToggleAutostart:
        options.onToggleAutostart();
        break;
      case kTrayRescan:
        options.onRescan();
        break;
      case kTrayQuit:
        ::DestroyWindow(window);
        break;
    }
  }

  void iconEvent(UINT event) {
    switch (event) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        showMenu();
        break;
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        (void)openURLInBrowser(options.dashboardURL);
        break;
    }
  }
};

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!tray) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == tray->taskbarCreated && message != 0) {
    tray->showIcon();
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      tray->command(LOWORD(wParam));
      return 0;
    case kTrayCallback:
      tray->iconEvent(static_cast<UINT>(lParam & 0xFFFFFFFF));
      return 0;
    case WM_TIMER:
      if (wParam == kRetryTimer) {
        ::KillTimer(window, kRetryTimer);
        tray->addIcon();
      }
      return 0;
    case WM_ENDSESSION:
      // The system may end the process as soon as this returns, so the server shuts down here.
      if (wParam) {
        tray->end();
        ::DestroyWindow(window);
      }
      return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Dispatches the thread's messages until the window's end posts the quit message. A quit request
// of the system destroys the window, as the quit item does; without a window it ends the loop.
void runMessageLoop(HWND window) {
  HANDLE quitRequested = quitRequestEvent();
  DWORD waitCount = 1;
  for (;;) {
    DWORD woken =
        ::MsgWaitForMultipleObjects(waitCount, &quitRequested, FALSE, INFINITE, QS_ALLINPUT);
    if (woken == WAIT_OBJECT_0 && waitCount == 1) {
      if (!window) return;
      waitCount = 0;  // the event stays set
      ::DestroyWindow(window);
    } else if (woken == WAIT_FAILED) {
      return;
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

}  // namespace

void runPlatformTray(const TrayOptions& options) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  Tray tray{options};
  tray.icon = createKellomaTrayIcon(options);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = trayWindowProc;
  windowClass.hInstance = module;
  windowClass.hIcon = tray.icon;
  windowClass.hIconSm = tray.icon;
  windowClass.lpszClassName = kWindowClass;
  ::RegisterClassExW(&windowClass);

  // A top-level window that is never shown: unlike a message-only one it can take the foreground
  // the menu needs, and it hears the end of the user's session.
  tray.window = ::CreateWindowExW(0, kWindowClass, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  module, nullptr);
  if (tray.window == nullptr) {
    // No icon then, as where the desktop has no tray: the system's quit request alone ends it.
    processLog("tray: cannot create its window: " + systemMessage(::GetLastError()));
  } else {
    ::SetWindowLongPtrW(tray.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
    tray.iconData.cbSize = sizeof(tray.iconData);
    tray.iconData.hWnd = tray.window;
    tray.iconData.uID = kTrayIconID;
    tray.iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray.iconData.uCallbackMessage = kTrayCallback;
    tray.iconData.hIcon = tray.icon;
    std::wstring tip = toWide(options.tipText);
    tip.resize(std::min(tip.size(), std::size(tray.iconData.szTip) - 1));
    std::copy(tip.begin(), tip.end(), tray.iconData.szTip);
    tray.showIcon();
  }

  if (options.openDashboard) (void)openURLInBrowser(options.dashboardURL);

  runMessageLoop(tray.window);

  tray.end();
  // Left only when the loop failed; detached first, so that its end posts no second quit.
  if (::IsWindow(tray.window)) {
    ::SetWindowLongPtrW(tray.window, GWLP_USERDATA, 0);
    ::DestroyWindow(tray.window);
  }
  if (tray.icon) ::DestroyIcon(tray.icon);
  ::UnregisterClassW(kWindowClass, module);
}

}  // namespace kelloma
