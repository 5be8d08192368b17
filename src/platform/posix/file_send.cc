#include "platform/file_send.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include <sys/socket.h>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace kelloma {
namespace {

constexpr const char* kUnsupportedText = "sendfile: not supported for this file";

#ifdef __linux__
bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// sendfile, unlike send, takes no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, whose
// default ends the process, also when the call still reports the bytes it moved before. It is
// held back on this thread for the call, and one the call raised is taken before it is let
// through again.
ssize_t sendfileWithoutSigpipe(int socket, int file, off_t* offset, size_t n) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  bool alreadyPending = sigpipePending();
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t sent = ::sendfile(socket, file, offset, n);
  int err = errno;
  if (!alreadyPending && sigpipePending()) {
    timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return sent;
}
#endif

}  // namespace

Result<size_t> sendFileToSocket(intptr_t socket, const ReadOnlyFile& file, uint64_t offset,
                                size_t n) {
#ifdef __linux__
  auto at = static_cast<off_t>(offset);
  for (;;) {
    ssize_t sent =
        sendfileWithoutSigpipe(static_cast<int>(socket), static_cast<int>(file.handle_), &at, n);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    // A file system without the kernel's page-cache path (some FUSE mounts), or a socket that
    // cannot take it.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return Error(kUnsupportedText);
    return Error(fmt::format("sendfile {}: {}", file.path(), std::strerror(errno)));
  }
#else
  (void)socket, (void)file, (void)offset, (void)n;
  return Error(kUnsupportedText);
#endif
}

bool isFileSendUnsupported(const Error& e) { return e.message() == kUnsupportedText; }

Status sendAheadOfFile(intptr_t socket, std::string_view head) {
  int flags = MSG_NOSIGNAL;
#ifdef MSG_MORE
  flags |= MSG_MORE;
#endif
  while (!head.empty()) {
    ssize_t sent = ::send(static_cast<int>(socket), head.data(), head.size(), flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return Error(fmt::format("send: {}", std::strerror(errno)));
    head.remove_prefix(static_cast<size_t>(sent));
  }
  return Status::Ok();
}

}  // namespace kelloma
