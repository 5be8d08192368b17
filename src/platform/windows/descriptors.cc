#include "platform/descriptors.h"

#include <winsock2.h>

#include <windows.h>

#include "platform/windows/wide.h"

namespace kelloma {

std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return systemMessage(ec.value());
  return ec.message();
}

void setCloseOnExec(int fd) {
  // Sockets are handles; a handle that may not be inherited never reaches a child.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), HANDLE_FLAG_INHERIT,
                         0);
}

void prepareListeningSocket(int fd) {
  // Windows lets a socket with SO_REUSEADDR bind a port that another socket listens on, which
  // would let a second copy start beside the first; exclusive use refuses that bind (and any
  // other program's), while TIME_WAIT never blocks a listener here.
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

void shutDownSocket(int fd) {
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  // A blocked accept is not woken by shutdown here (a listening socket has no connection to
  // shut), and a blocked receive not always; cancelling every operation under way on the socket
  // ends them all with an error, from any thread, and leaves the handle open for its owner.
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), nullptr);
}

bool waitForConnection(int fd, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(limit.count())) != 0;
}

}  // namespace kelloma
