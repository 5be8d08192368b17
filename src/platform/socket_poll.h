// The system's side of PeerHangupWatch: a wait on a set of connected sockets that another thread
// can cut short, and a look at one socket that the wait reported. One implementation each in
// posix/ and windows/.
#pragma once

#include <memory>
#include <vector>

namespace kelloma {

class SocketPoll {
 public:
  // Opens the wake channel the wait listens on besides the sockets; null when the system has none
  // to give.
  static std::unique_ptr<SocketPoll> open();
  ~SocketPoll();
  SocketPoll(const SocketPoll&) = delete;
  SocketPoll& operator=(const SocketPoll&) = delete;

  // Ends a wait under way, or the next one, from any thread.
  void wake();

  // Waits until a socket of fds is readable, ended or failed, or wake() was called; returns the
  // sockets the system reported, in any order. Returns none after a wake, and after a failed wait
  // (a socket closed under it): the caller builds its set again.
  std::vector<int> wait(const std::vector<int>& fds);

  enum class Peer {
    kQuiet,      // nothing to tell yet
    kSentInput,  // input is waiting to be read
    kGone,       // the peer ended the connection, or it failed
  };
  // What a socket the wait reported has to tell, without taking any of its input. fd must be open.
  static Peer look(int fd);

 private:
  struct Channel;
  explicit SocketPoll(std::unique_ptr<Channel> channel);

  const std::unique_ptr<Channel> channel_;
};

}  // namespace kelloma
