// WSAPoll over the sockets and one loopback datagram socket, which stands in for the wake pipe of
// POSIX systems: a datagram sent to it ends the poll.
#include "platform/socket_poll.h"

#include <winsock2.h>

#include <ws2tcpip.h>

namespace kelloma {
namespace {

SOCKET socketOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

struct SocketPoll::Channel {
  SOCKET wakeSocket = INVALID_SOCKET;
  sockaddr_in wakeAddr{};
};

SocketPoll::SocketPoll(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

SocketPoll::~SocketPoll() { ::closesocket(channel_->wakeSocket); }

std::unique_ptr<SocketPoll> SocketPoll::open() {
  // Counted by the system: the watch may come before the server's own sockets start Winsock.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  auto channel = std::make_unique<Channel>();
  channel->wakeSocket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (channel->wakeSocket == INVALID_SOCKET) return nullptr;
  // Owned from here, so that a failure below closes the socket.
  std::unique_ptr<SocketPoll> poll(new SocketPoll(std::move(channel)));
  Channel& c = *poll->channel_;
  c.wakeAddr.sin_family = AF_INET;
  c.wakeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof c.wakeAddr;
  u_long nonBlocking = 1;
  bool ready = ::bind(c.wakeSocket, reinterpret_cast<const sockaddr*>(&c.wakeAddr),
                      sizeof c.wakeAddr) == 0 &&
               ::getsockname(c.wakeSocket, reinterpret_cast<sockaddr*>(&c.wakeAddr), &len) == 0 &&
               ::ioctlsocket(c.wakeSocket, FIONBIO, &nonBlocking) == 0;
  if (!ready) return nullptr;
  return poll;
}

void SocketPoll::wake() {
  char c = 0;
  // A full receive buffer already wakes the poll.
  ::sendto(channel_->wakeSocket, &c, 1, 0, reinterpret_cast<const sockaddr*>(&channel_->wakeAddr),
           sizeof channel_->wakeAddr);
}

std::vector<int> SocketPoll::wait(const std::vector<int>& fds) {
  std::vector<WSAPOLLFD> polled;
  polled.push_back({channel_->wakeSocket, POLLRDNORM, 0});
  for (int fd : fds) polled.push_back({socketOf(fd), POLLRDNORM, 0});
  std::vector<int> reported;
  if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), -1) == SOCKET_ERROR) {
    // A socket closed under the poll; the caller builds the set again from what is still
    // registered, after a pause so that a set that fails again does not spin.
    ::Sleep(10);
    return reported;
  }
  if (polled[0].revents != 0) {
    char buf[256];
    while (::recv(channel_->wakeSocket, buf, sizeof buf, 0) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents != 0) reported.push_back(static_cast<int>(polled[i].fd));
  }
  return reported;
}

SocketPoll::Peer SocketPoll::look(int fd) {
  SOCKET s = socketOf(fd);
  u_long pending = 0;
  if (::ioctlsocket(s, FIONREAD, &pending) != 0) return Peer::kGone;  // the connection failed
  if (pending > 0) return Peer::kSentInput;
  // The socket is the server's and blocks; a peek is safe only once a zero-wait select says it
  // would not block, which with nothing pending means the end of the stream or an error.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  if (::select(0, &readable, nullptr, nullptr, &now) != 1) return Peer::kQuiet;
  char c;
  return ::recv(s, &c, 1, MSG_PEEK) > 0 ? Peer::kSentInput : Peer::kGone;
}

}  // namespace kelloma
