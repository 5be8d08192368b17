// Raw TCP connections to a loopback port, for sending what no well-behaved HTTP client would send
// (broken request lines, trickled headers, pipelined requests, half-closed sockets) and reading the
// server's replies byte for byte.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelloma::testing {

// One reply parsed off the wire.
struct WireReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case); empty when absent.
  std::string header(const std::string& name) const;
};

// How long a wire read or send waits for the server before it gives up. Only a guard against a
// server that hangs: a healthy server answers loopback requests far sooner.
inline constexpr std::chrono::seconds kHangGuard{15};

class WireConnection {
 public:
  // Connects to ipv4:port; ok() tells whether that worked.
  explicit WireConnection(int port, const std::string& ipv4 = "127.0.0.1");
  ~WireConnection();
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  bool ok() const { return open_; }
  // Sends all of bytes; false when the connection refused them (closed or reset) or the hang
  // guard ran out first. Guarded like the reads: under Wine 8 a send blocked on a full window is
  // sometimes never told of the reset that ends the connection.
  bool send(std::string_view bytes);
  // Ends the writing side; the server sees end of input but may still answer.
  void shutdownWrite();
  // Closes at once; with reset, the peer gets a connection reset instead of an orderly end.
  void close(bool reset = false);
  // Reads until `want` bytes arrived in all, the server closed, or the hang guard ran out.
  // Returns everything read so far on this connection.
  const std::string& readAtLeast(size_t want);
  // Reads until `count` complete replies can be parsed from the input, the server closed, or
  // the hang guard ran out; returns the replies parsed (HEAD replies are not supported).
  std::vector<WireReply> readReplies(size_t count);
  // Reads until the server closes the connection or the hang guard runs out; true when it
  // closed (an orderly end or a reset).
  bool readUntilClosed();
  // Everything read so far.
  const std::string& received() const { return in_; }
  // Whether the server has closed its side (seen by a read).
  bool peerClosed() const { return peerClosed_; }

 private:
  // One read with the remaining time of the guard; false when nothing more can come.
  bool readSome(std::chrono::steady_clock::time_point until);

  struct Socket;
  std::unique_ptr<Socket> socket_;
  bool open_ = false;
  std::string in_;
  bool peerClosed_ = false;
};

// An IPv4 address of this machine on an interface other than loopback, so that a connection to
// it comes from a client address that is not loopback; empty when the machine has none.
std::string lanAddressOfThisMachine();

// The complete replies at the start of bytes, in order; a trailing incomplete reply is left out.
std::vector<WireReply> parseReplies(std::string_view bytes);

}  // namespace kelloma::testing
