#include "discovery/discovery_responder.h"

#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/config_store.h"
#include "platform/descriptors.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/process_log.h"
#include "util/unicode_text.h"

namespace kelloma {

namespace asio = boost::asio;
using asio::ip::udp;

struct DiscoveryResponder::Impl {
  Impl(const ConfigStore& store, int announced) : config(store), httpPort(announced) {}

  // Arms the next receive; every datagram, answered or not, leads to the next one.
  void receiveNext() {
    socket.async_receive_from(asio::buffer(buf), sender,
                              [this](const boost::system::error_code& ec, size_t n) {
                                if (ec == asio::error::operation_aborted) return;
                                // Receive errors (such as a refused earlier reply) are not the next
                                // probe's problem.
                                if (!ec && isDiscoveryProbe(std::string_view(buf.data(), n))) {
                                  std::string reply = discoveryReply(config, httpPort);
                                  boost::system::error_code ignored;
                                  socket.send_to(asio::buffer(reply), sender, 0, ignored);
                                }
                                receiveNext();
                              });
  }

  const ConfigStore& config;
  int httpPort;
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint sender;
  // Room for the largest UDP datagram, so no receive is ever truncated: a truncated overlapped
  // receive on Windows (WSAEMSGSIZE) ends the responder's thread under Wine, and a probe is found
  // by comparing the whole datagram anyway.
  std::array<char, 65536> buf{};
  int boundPort = 0;
  std::thread task;
};

bool isDiscoveryProbe(std::string_view datagram) {
  return trimUnicodeSpace(datagram) == kDiscoveryProbe;
}

std::string discoveryReply(const ConfigStore& config, int httpPort) {
  ordered_json reply;
  reply["app"] = "kelloma";
  reply["name"] = config.hostName();
  reply["port"] = httpPort;
  return encodeJSON(reply);
}

Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::start(const ConfigStore& config,
                                                                      int httpPort, int udpPort) {
  auto impl = std::make_unique<Impl>(config, httpPort);
  boost::system::error_code ec;
  // No address reuse: a second server on this machine must not silently share the probes.
  impl->socket.open(udp::v4(), ec);
  if (!ec) setCloseOnExec(impl->socket.native_handle());
  if (!ec) impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), udpPort), ec);
  if (ec) return Error(fmt::format("listen udp4 :{}: {}", udpPort, socketErrorText(ec)));
  impl->boundPort = impl->socket.local_endpoint(ec).port();
  impl->receiveNext();
  Impl* raw = impl.get();
  try {
    impl->task = std::thread([raw] { raw->io.run(); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("udp4 :{}: {}", udpPort, e.what()));
  }
  return std::unique_ptr<DiscoveryResponder>(new DiscoveryResponder(std::move(impl)));
}

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscoveryResponder::~DiscoveryResponder() {
  impl_->io.stop();
  if (impl_->task.joinable()) impl_->task.join();
}

int DiscoveryResponder::port() const { return impl_->boundPort; }

void startDiscoveryResponder(const ConfigStore& config, int httpPort, int udpPort) {
  auto responder = DiscoveryResponder::start(config, httpPort, udpPort);
  if (!responder) {
    processLog(fmt::format("discovery udp listen skipped: {}", responder.error().message()));
    return;
  }
  // The socket stays open until the process ends; nothing ever stops it.
  static Mutex runningMu;
  using Responders = std::vector<std::unique_ptr<DiscoveryResponder>>;
  static Responders* running PT_GUARDED_BY(runningMu) = new Responders;
  MutexLock lock(runningMu);
  running->push_back(std::move(*responder));
}

}  // namespace kelloma
