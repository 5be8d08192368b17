#include "platform/peer_hangup_watch.h"

#include <vector>

#include "platform/socket_poll.h"

namespace kelloma {

PeerHangupWatch::PeerHangupWatch() : poll_(SocketPoll::open()) {
  if (poll_) thread_ = std::thread([this] { run(); });
}

PeerHangupWatch::~PeerHangupWatch() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  poll_->wake();
  thread_.join();
}

void PeerHangupWatch::watch(int fd, std::stop_source stop) {
  if (!thread_.joinable()) return;  // no way to wake the thread: nothing is noticed
  {
    MutexLock lock(mu_);
    watched_.insert_or_assign(fd, std::move(stop));
  }
  poll_->wake();
}

void PeerHangupWatch::unwatch(int fd) {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    if (watched_.erase(fd) == 0) return;
  }
  poll_->wake();
}

void PeerHangupWatch::run() {
  std::vector<int> fds;
  for (;;) {
    fds.clear();
    {
      MutexLock lock(mu_);
      if (ending_) return;
      for (const auto& [fd, stop] : watched_) fds.push_back(fd);
    }
    std::vector<int> reported = poll_->wait(fds);
    std::vector<std::stop_source> fire;
    {
      MutexLock lock(mu_);
      for (int fd : reported) {
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;  // unwatched meanwhile; the number may be reused
        // Still registered under the lock, so it is the registered socket and still open.
        switch (SocketPoll::look(fd)) {
          case SocketPoll::Peer::kGone:
            fire.push_back(it->second);
            watched_.erase(it);
            break;
          case SocketPoll::Peer::kSentInput:
            watched_.erase(it);  // readable until it is read: watching on would spin
            break;
          case SocketPoll::Peer::kQuiet:
            break;
        }
      }
    }
    // Outside the lock: stopping runs the request's callbacks, which kill programs.
    for (auto& stop : fire) stop.request_stop();
  }
}

}  // namespace kelloma
