// The project's own HTTP server on a free loopback port, serving a router on a thread of its own:
// the far end for tests of the outbound client. Made and destroyed on the test's thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/router.h"

namespace kelloma {

class LoopbackServer {
 public:
  // Serves router, which must outlive this server; a port that cannot be listened on fails the
  // test and leaves baseURL empty.
  explicit LoopbackServer(const Router& router);
  // Closes every connection, waiting for the handlers in flight, and ends the serving thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>", to which the tests append their paths.
  const std::string& baseURL() const { return baseURL_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  std::string baseURL_;
};

}  // namespace kelloma
