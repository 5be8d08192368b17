#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace kelloma {

std::string socketErrorText(const boost::system::error_code& ec) { return ec.message(); }

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void prepareListeningSocket(int fd) {
  // Here address reuse only passes over TIME_WAIT; a listening socket still refuses every bind.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void shutDownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool waitForConnection(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // An interrupted wait counts as a wake-up: the caller looks again.
  return ::poll(&p, 1, static_cast<int>(limit.count())) != 0;
}

}  // namespace kelloma
