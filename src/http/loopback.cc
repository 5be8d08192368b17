#include "http/loopback.h"

#include <boost/asio/ip/address.hpp>

#include "util/host_port.h"

namespace kelloma {

bool isLoopbackIP(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  if (s == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  }
  return v6.is_loopback();
}

std::string peerHost(const Request& req) {
  auto parts = splitHostPort(req.peer);
  return parts ? parts->first : req.peer;
}

bool isLoopbackRequest(const Request& req) { return isLoopbackIP(peerHost(req)); }

bool isLoopbackBrowserRequest(const Request& req) {
  std::string_view host = req.header("Host");
  std::string_view origin = req.header("Origin");
  std::string hostName(host), port;
  if (auto parts = splitHostPort(host)) {
    hostName = parts->first;
    port = parts->second;
  }
  if (!host.empty() && !isLoopbackIP(hostName)) return false;
  if (origin.empty()) return true;
  if (host.empty()) return false;
  std::string suffix = (port.empty() || port == "80") ? "" : ":" + port;
  for (const char* own : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == own + suffix) return true;
  }
  return false;
}

}  // namespace kelloma
