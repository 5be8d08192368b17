// The HTTP/1.1 server: one thread per connection, keep-alive, every open connection registered
// so that closing the server cuts them all off at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/result.h"

namespace kelloma {

class HttpServer {
 public:
  // Claims addr ("host:port"; an empty host means every interface). Fails with a text such as
  // "listen tcp :1339: bind: Address already in use".
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr);
  ~HttpServer();

  // Bounds the time a connection has to deliver each request (headers and body), counted from
  // when the server starts waiting for it, so it also bounds how long an idle keep-alive
  // connection stays open. A connection that misses it is closed without a reply, so a client
  // that trickles or stalls cannot hold a connection thread for ever. Default 60 seconds; set it
  // before serve().
  void setRequestTimeout(std::chrono::milliseconds timeout);
  // Bounds the time one write of a reply may go without progress: a client that stops reading
  // is cut off after it, which frees the connection's thread, socket and open file. A player
  // that pauses longer reconnects with a range request when it resumes. Default 60 seconds; set
  // it before serve().
  void setWriteTimeout(std::chrono::milliseconds timeout);

  // How many connections the server holds at once.
  // - total: in all. When it is reached, the connection that has waited longest for its next
  //   request is closed to make room; when none waits, the newcomer is refused with 503.
  // - perAddress: from one client address other than loopback; beyond it a newcomer from that
  //   address is refused with 503. Loopback connections (this machine's browser, tray, tools
  //   and benchmarks, which all share the one address) are not counted per address.
  // - loopbackReserve: places beyond total that only loopback callers may take, so the
  //   dashboard answers even while LAN clients hold every other place.
  // The default total leaves room within the process's descriptor limit for the file each
  // connection may stream (at most 1024); perAddress 32; loopbackReserve 32. Set before serve().
  struct ConnectionLimits {
    size_t total = 0;
    size_t perAddress = 0;
    size_t loopbackReserve = 0;
  };
  void setConnectionLimits(ConnectionLimits limits);
  // Serves requests with router until close() is called; then returns an error whose text tells
  // that the server was closed (isClosedError). Other failures return their own error.
  Error serve(const Router& router);
  // Closes the listener and every open connection, fires the stop token of every request in
  // flight, and waits for the connection threads to end. Safe to call from any thread, more than
  // once.
  void close();
  // The same, but waits at most limit; false when a request's handler has not ended by then. The
  // handler goes on using the server, so a server that returned false must not be destroyed: it is
  // left to the end of the process.
  bool close(std::chrono::milliseconds limit);
  // The port actually bound (useful with port 0).
  int localPort() const;

  static bool isClosedError(const Error& e);
  // Whether listen failed because something else holds the address.
  static bool isAddressInUseError(const Error& e);

 private:
  class Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelloma
