/*
 * Starts a model server as a child process on a loopback port and hands it over only once its
 * health check answers. The port is picked first because both the program's arguments and the URLs
 * need it. The record owns the process from then on, so a failed wait closes it and a successful
 * one leaves that to the caller.
 */
#include "subtitles/llama_server.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_client.h"
#include "subtitles/engine_process.h"
#include "util/stoppable_sleep.h"

namespace kelloma {
namespace {

// A port the system hands out on 127.0.0.1; the listener is closed again so the server can
// take it.
Result<int> freeLoopbackPort() {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 above lets the system choose, so the real number must be read while the acceptor is
    // open.
    return static_cast<int>(a.local_endpoint().port());
  } catch (const std::exception& e) {
    return Error(fmt::format("listen tcp 127.0.0.1:0: {}", e.what()));
  }
}

}  // namespace

void EphemeralLlama::close() {
  if (cancel) cancel();
  cancel = nullptr;
  if (cmd) cmd->kill();
}

std::vector<std::string> llamaArgs(const std::string& model, int port) {
  return {"-m",   model, "--host", "127.0.0.1", "--port",    std::to_string(port),
          "-ngl", "99",  "-c",     "4096",      "--no-webui"};
}

Result<std::unique_ptr<EphemeralLlama>> startEphemeralLlama(std::stop_token stop,
                                                            const std::string& program,
                                                            const std::string& model,
                                                            const LlamaStartTimings& timings) {
  auto port = freeLoopbackPort();
  if (!port) return port.error();

  auto child =
      ChildProcess::start(engineProcessSpec(program, llamaArgs(absolutePath(model), *port)));
  if (!child) return child.error();

  // The server's lifetime is its own, not that of the work that started it: only close (or a
  // failed start below) ends it.
  auto llama = std::make_unique<EphemeralLlama>();
  llama->cmd = std::make_unique<ChildProcess>(std::move(*child));
  // The raw pointer stays valid because the record owns the child on the heap and close drops this
  // callback.
  llama->cancel = [cmd = llama->cmd.get()] { cmd->kill(); };

  HttpClientRequest health;
  health.url = fmt::format("http://127.0.0.1:{}/health", *port);
  health.timeout = timings.pollTimeout;
  // Checked only between polls: with the 45 s default, a poll begun at 44.9 s may still succeed
  // after the deadline.
  auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stop.stop_requested()) {
      llama->close();
      return Error("context canceled");
    }
    auto resp = httpDo(health, stop);
    // A failed request or another status only means not ready yet, so the loop goes on.
    if (resp && resp->status == 200) {
      llama->BaseURL = fmt::format("http://127.0.0.1:{}/v1", *port);
      return llama;
    }
    (void)sleepFor(stop, timings.pollEvery);
  }
  llama->close();
  return Error("llama-server 启动超时");
}

}  // namespace kelloma
