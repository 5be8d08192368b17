// A desktop (GUI) program gets no console of its own: it joins the console of the program that
// started it, if that has one, so that the console's Ctrl+C reaches it as it reaches the console
// programs started there, and the console's output device stands in for each standard stream the
// program was not given (a console passes none to a desktop program unless they were redirected).
#include "platform/console_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace kelloma {
namespace {

bool isOpen(DWORD stdHandle) {
  HANDLE h = ::GetStdHandle(stdHandle);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points descriptor fd and its stream at the console's output. Not by freopen: msvcrt refuses to
// reopen a stream that never had a descriptor, as a desktop program's standard streams have not.
void writeToConsole(std::FILE* stream, int fd) {
  HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  int console = ::_open_osfhandle(reinterpret_cast<intptr_t>(out), _O_TEXT);
  if (console < 0) {
    ::CloseHandle(out);
    return;
  }
  if (::_dup2(console, fd) == 0) stream->_file = fd;
  ::_close(console);
}

}  // namespace

void attachConsoleStreams() {
  bool outMissing = !isOpen(STD_OUTPUT_HANDLE);
  bool errMissing = !isOpen(STD_ERROR_HANDLE);
  // No console to join when the parent has none (started from the desktop or at logon); access
  // is denied when this process has one already.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (outMissing) writeToConsole(stdout, 1);
  if (errMissing) writeToConsole(stderr, 2);
}

}  // namespace kelloma
