/*
 * The port is bound before the thread starts, so baseURL_ is known once the constructor returns;
 * destruction closes the server before joining.
 */
#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace kelloma {

LoopbackServer::LoopbackServer(const Router& router) {
  auto listener = HttpServer::listen("127.0.0.1:0");
  if (!listener) {
    ADD_FAILURE() << "listen: " << listener.error().message();
    return;
  }
  server_ = std::move(*listener);
  serving_ = std::thread([this, &router] { (void)server_->serve(router); });
  baseURL_ = "http://127.0.0.1:" + std::to_string(server_->localPort());
}

LoopbackServer::~LoopbackServer() {
  if (server_) server_->close();
  // Not joinable when listening failed, as no thread was started then.
  if (serving_.joinable()) serving_.join();
}

}  // namespace kelloma
