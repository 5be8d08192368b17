// poll over the sockets and the read end of a pipe; a byte written to the pipe ends the poll.
#include "platform/socket_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelloma {

struct SocketPoll::Channel {
  int wakeRead = -1;
  int wakeWrite = -1;
};

SocketPoll::SocketPoll(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

SocketPoll::~SocketPoll() {
  ::close(channel_->wakeRead);
  ::close(channel_->wakeWrite);
}

std::unique_ptr<SocketPoll> SocketPoll::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::unique_ptr<SocketPoll>(
      new SocketPoll(std::unique_ptr<Channel>(new Channel{fds[0], fds[1]})));
}

void SocketPoll::wake() {
  char c = 0;
  (void)!::write(channel_->wakeWrite, &c, 1);  // a full pipe already wakes the poll
}

std::vector<int> SocketPoll::wait(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  polled.push_back({channel_->wakeRead, POLLIN, 0});
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::vector<int> reported;
  if (::poll(polled.data(), polled.size(), -1) < 0) return reported;  // EINTR
  if (polled[0].revents != 0) {
    char buf[256];
    while (::read(channel_->wakeRead, buf, sizeof buf) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents != 0) reported.push_back(polled[i].fd);
  }
  return reported;
}

SocketPoll::Peer SocketPoll::look(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::kSentInput;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::kQuiet;
  return Peer::kGone;  // end of stream, or the connection failed
}

}  // namespace kelloma
