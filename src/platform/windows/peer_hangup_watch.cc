// WSAPoll over the watched sockets and one loopback datagram socket, which stands in for the wake
// pipe of POSIX systems: a datagram sent to it ends the poll, so the set is built again.
#include "platform/peer_hangup_watch.h"
#include "util/mutex.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <map>
#include <thread>
#include <vector>

namespace kelloma {
namespace {

SOCKET socketOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

struct PeerHangupWatch::Impl {
  Mutex mu;
  std::map<int, std::stop_source> watched GUARDED_BY(mu);
  bool ending GUARDED_BY(mu) = false;
  SOCKET wakeSocket = INVALID_SOCKET;
  sockaddr_in wakeAddr{};
  std::thread thread;

  void wake() {
    char c = 0;
    // A full receive buffer already wakes the poll.
    ::sendto(wakeSocket, &c, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddr), sizeof wakeAddr);
  }
  bool openWakeSocket();
  void run();
  // Looks at a socket that the poll reported; true when its peer is gone. The caller holds mu and
  // fd is still registered, so it is the registered socket and still open.
  static bool peerGone(int fd, bool& sawInput);
};

bool PeerHangupWatch::Impl::openWakeSocket() {
  // Counted by the system: the watch may come before the server's own sockets start Winsock.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  wakeSocket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (wakeSocket == INVALID_SOCKET) return false;
  wakeAddr.sin_family = AF_INET;
  wakeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof wakeAddr;
  u_long nonBlocking = 1;
  return ::bind(wakeSocket, reinterpret_cast<const sockaddr*>(&wakeAddr), sizeof wakeAddr) == 0 &&
         ::getsockname(wakeSocket, reinterpret_cast<sockaddr*>(&wakeAddr), &len) == 0 &&
         ::ioctlsocket(wakeSocket, FIONBIO, &nonBlocking) == 0;
}

bool PeerHangupWatch::Impl::peerGone(int fd, bool& sawInput) {
  SOCKET s = socketOf(fd);
  u_long pending = 0;
  if (::ioctlsocket(s, FIONREAD, &pending) != 0) return true;  // the connection failed
  if (pending > 0) {
    sawInput = true;
    return false;
  }
  // The socket is the server's and blocks; a peek is safe only once a zero-wait select says it
  // would not block, which with nothing pending means the end of the stream or an error.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  if (::select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  char c;
  int n = ::recv(s, &c, 1, MSG_PEEK);
  if (n > 0) {
    sawInput = true;
    return false;
  }
  return true;
}

void PeerHangupWatch::Impl::run() {
  std::vector<WSAPOLLFD> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeSocket, POLLRDNORM, 0});
    {
      MutexLock lock(mu);
      if (ending) return;
      for (const auto& [fd, stop] : watched) fds.push_back({socketOf(fd), POLLRDNORM, 0});
    }
    int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1);
    if (r == SOCKET_ERROR) {
      // A socket closed under the poll; the set is built again from what is still registered.
      ::Sleep(10);
      continue;
    }
    if (fds[0].revents != 0) {
      char buf[256];
      while (::recv(wakeSocket, buf, sizeof buf, 0) > 0) {
      }
    }
    std::vector<std::stop_source> fire;
    {
      MutexLock lock(mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int fd = static_cast<int>(fds[i].fd);
        auto it = watched.find(fd);
        if (it == watched.end()) continue;  // unwatched meanwhile; the number may be reused
        bool sawInput = false;
        if (peerGone(fd, sawInput)) {
          fire.push_back(it->second);
          watched.erase(it);
        } else if (sawInput) {
          watched.erase(it);  // readable until it is read: watching on would spin
        }
      }
    }
    // Outside the lock: stopping runs the request's callbacks, which kill programs.
    for (auto& stop : fire) stop.request_stop();
  }
}

PeerHangupWatch::PeerHangupWatch() : impl_(std::make_unique<Impl>()) {
  if (impl_->openWakeSocket()) {
    Impl* raw = impl_.get();
    impl_->thread = std::thread([raw] { raw->run(); });
  }
}

PeerHangupWatch::~PeerHangupWatch() {
  if (impl_->thread.joinable()) {
    {
      MutexLock lock(impl_->mu);
      impl_->ending = true;
    }
    impl_->wake();
    impl_->thread.join();
  }
  if (impl_->wakeSocket != INVALID_SOCKET) ::closesocket(impl_->wakeSocket);
}

void PeerHangupWatch::watch(int fd, std::stop_source stop) {
  if (!impl_->thread.joinable()) return;  // no wake socket for the thread: nothing is noticed
  {
    MutexLock lock(impl_->mu);
    impl_->watched.insert_or_assign(fd, std::move(stop));
  }
  impl_->wake();
}

void PeerHangupWatch::unwatch(int fd) {
  if (!impl_->thread.joinable()) return;
  {
    MutexLock lock(impl_->mu);
    if (impl_->watched.erase(fd) == 0) return;
  }
  impl_->wake();
}

}  // namespace kelloma
