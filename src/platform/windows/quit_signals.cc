// Ctrl+C, Ctrl+Break and the console window's close, logoff and shutdown reach a handler the
// system runs on a thread of its own; it sets an event that waitForQuitSignal waits on.
#include "platform/quit_signals.h"

#include <windows.h>

#include "platform/windows/quit_event.h"

namespace kelloma {

// Manual reset, so every waiter sees the quit; made on first use, so that a quit requested before
// prepareQuitSignals is not lost.
HANDLE quitRequestEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  ::SetEvent(quitRequestEvent());
  // For a close, logoff or shutdown the system ends the process as soon as the handler returns;
  // holding it gives the server the few seconds the system allows to stop its programs and save
  // its state. The process ends with main, taking this thread along.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void prepareQuitSignals() {
  (void)quitRequestEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForQuitSignal() { ::WaitForSingleObject(quitRequestEvent(), INFINITE); }

void requestQuit() { ::SetEvent(quitRequestEvent()); }

}  // namespace kelloma
