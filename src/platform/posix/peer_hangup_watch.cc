#include "platform/peer_hangup_watch.h"
#include "util/mutex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

namespace kelloma {

struct PeerHangupWatch::Impl {
  Mutex mu;
  std::map<int, std::stop_source> watched GUARDED_BY(mu);
  bool ending GUARDED_BY(mu) = false;
  // Written to whenever the set changes, so the poll starts over with the new set (and lets go of
  // sockets that were closed, whose release the poll would otherwise hold up).
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;

  void wake() {
    char c = 0;
    (void)!::write(wakeWrite, &c, 1);  // a full pipe already wakes the poll
  }
  void run();
  // Looks at a socket that poll reported; true when its peer is gone. The caller holds mu and fd
  // is still registered, so it is the registered socket and still open.
  static bool peerGone(int fd, bool& sawInput);
};

bool PeerHangupWatch::Impl::peerGone(int fd, bool& sawInput) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    sawInput = true;
    return false;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;  // end of stream, or the connection failed
}

void PeerHangupWatch::Impl::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeRead, POLLIN, 0});
    {
      MutexLock lock(mu);
      if (ending) return;
      for (const auto& [fd, stop] : watched) fds.push_back({fd, POLLIN, 0});
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) continue;  // EINTR; the set is built again
    if (fds[0].revents != 0) {
      char buf[256];
      while (::read(wakeRead, buf, sizeof buf) > 0) {
      }
    }
    std::vector<std::stop_source> fire;
    {
      MutexLock lock(mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = watched.find(fds[i].fd);
        if (it == watched.end()) continue;  // unwatched meanwhile; the number may be reused
        bool sawInput = false;
        if (peerGone(it->first, sawInput)) {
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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->wakeRead = fds[0];
    impl_->wakeWrite = fds[1];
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
  if (impl_->wakeRead >= 0) ::close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) ::close(impl_->wakeWrite);
}

void PeerHangupWatch::watch(int fd, std::stop_source stop) {
  if (!impl_->thread.joinable()) return;  // no pipe for the thread: nothing is noticed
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
