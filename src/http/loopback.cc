/*
 * Tells whether a caller is on this machine by testing the host part of the connection's peer
 * address as a literal IP address; apart from the plain word "localhost", names are refused and
 * not looked up.
 */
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

}  // namespace kelloma
