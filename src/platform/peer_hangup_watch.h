// Notices that the peer of a connected stream socket has gone while the server is busy with its
// request, so that work done only for that peer can stop. watch and unwatch may be called from any
// thread; the registered sockets are kept under the watch's own lock.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/mutex.h"

namespace kelloma {

class SocketPoll;

class PeerHangupWatch {
 public:
  // Starts the one thread that watches every registered socket.
  PeerHangupWatch();
  // Ends the watching thread; nothing is stopped by it.
  ~PeerHangupWatch();
  PeerHangupWatch(const PeerHangupWatch&) = delete;
  PeerHangupWatch& operator=(const PeerHangupWatch&) = delete;

  // Watches the socket fd until unwatch(fd): when its peer ends its side of the connection or the
  // connection fails, stop is requested, once. Input that arrives first (a pipelined request) ends
  // the watch quietly: it is read later, and an end of stream behind it cannot be seen without
  // reading it.
  void watch(int fd, std::stop_source stop) EXCLUDES(mu_);
  // Ends the watch of fd; once this returns, the watch no longer looks at fd, so the caller may
  // close it. A stop request already under way may still complete.
  void unwatch(int fd) EXCLUDES(mu_);

 private:
  // The watching thread: polls the registered sockets, built anew whenever the set changes (which
  // also lets go of sockets that were closed, whose release the poll would otherwise hold up).
  void run() EXCLUDES(mu_);

  // Null when the system gave no way to wake the poll; then nothing is watched.
  const std::unique_ptr<SocketPoll> poll_;
  Mutex mu_;
  std::map<int, std::stop_source> watched_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kelloma
