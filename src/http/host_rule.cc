#include "http/host_rule.h"

#include <boost/asio/ip/address.hpp>

#include "util/strings.h"

namespace kelloma {
namespace {

namespace ip = boost::asio::ip;

// Suffixes that home routers hand out and that are not delegated in the public DNS (or, for
// "fritz.box", held by the router's maker), so no stranger can make a name under them resolve.
constexpr std::string_view kPrivateSuffixes[] = {
    "local", "lan", "home", "home.arpa", "internal", "localdomain", "corp", "fritz.box",
};

// The port as a decimal number without leading zeros; nothing when it is no number from 0 to
// 65535.
std::optional<std::string> portNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::to_string(value);
}

// Four decimal numbers of 0 to 255 without leading zeros, the one IPv4 form browsers send. The
// system's parser may take more (Windows reads "127.1" as 127.0.0.1), which a name registered to
// rebind to this machine could then pass for.
bool isDottedQuad(std::string_view name) {
  int parts = 0;
  while (true) {
    size_t dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    name.remove_prefix(dot + 1);
  }
}

std::optional<ip::address> ipLiteral(const HostHeader& h) {
  boost::system::error_code ec;
  if (h.bracketed) {
    auto v6 = ip::make_address_v6(h.name, ec);
    if (!ec) return ip::address(v6);
    return std::nullopt;
  }
  if (!isDottedQuad(h.name)) return std::nullopt;
  auto v4 = ip::make_address_v4(h.name, ec);
  if (!ec) return ip::address(v4);
  return std::nullopt;
}

// The machine's name without its trailing dot, lower-cased, and its first label.
struct OwnName {
  std::string full, first;
};
OwnName ownName(const HostIdentity& self) {
  OwnName n;
  n.full = toLowerAscii(self.hostName);
  if (n.full.ends_with('.')) n.full.pop_back();
  n.first = n.full.substr(0, n.full.find('.'));
  return n;
}

bool isOwnNameAlone(const std::string& name, const OwnName& own) {
  return !own.first.empty() && (name == own.full || name == own.first);
}

bool isOwnNameInPrivateDomain(const std::string& name, const HostIdentity& self) {
  OwnName own = ownName(self);
  if (own.first.empty() || !name.starts_with(own.first + ".")) return false;
  std::string_view rest = std::string_view(name).substr(own.first.size() + 1);
  for (std::string_view suffix : kPrivateSuffixes) {
    if (rest == suffix) return true;
  }
  for (const auto& domain : self.localDomains) {
    std::string d = toLowerAscii(domain);
    if (d.ends_with('.')) d.pop_back();
    if (!d.empty() && rest == d) return true;
  }
  return false;
}

}  // namespace

std::optional<HostHeader> parseHostHeader(std::string_view text) {
  HostHeader h;
  std::string_view name = text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      auto port = after.front() == ':' ? portNumber(after.substr(1)) : std::nullopt;
      if (!port) return std::nullopt;
      h.port = *port;
    }
    h.bracketed = true;
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    auto port = portNumber(text.substr(colon + 1));
    if (!port) return std::nullopt;  // also what an unbracketed IPv6 address leaves
    h.port = *port;
  }
  h.name = toLowerAscii(name);
  if (!h.bracketed && h.name.ends_with('.')) h.name.pop_back();
  if (h.name.empty() || h.name.find_first_of("[]/@ \t") != std::string::npos) return std::nullopt;
  return h;
}

bool isAcceptedHost(std::string_view host, const HostIdentity& self) {
  auto h = parseHostHeader(host);
  if (!h) return false;
  if (h->bracketed) return ipLiteral(*h).has_value();
  if (ipLiteral(*h) || h->name == "localhost") return true;
  return isOwnNameAlone(h->name, ownName(self)) || isOwnNameInPrivateDomain(h->name, self);
}

bool isLoopbackHost(std::string_view host, const HostIdentity& self) {
  auto h = parseHostHeader(host);
  if (!h) return false;
  if (auto addr = ipLiteral(*h)) {
    if (addr->is_v4()) return addr->to_v4().to_bytes()[0] == 127;
    auto v6 = addr->to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_bytes()[0] == 127;
    return v6.is_loopback();
  }
  if (h->bracketed) return false;
  return h->name == "localhost" || isOwnNameAlone(h->name, ownName(self));
}

bool isLoopbackBrowserRequest(const Request& req, const HostIdentity& self) {
  std::string_view host = req.header("Host");
  std::string_view origin = req.header("Origin");
  if (!host.empty() && !isLoopbackHost(host, self)) return false;
  if (origin.empty()) return true;
  if (host.empty()) return false;
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalFoldAscii(origin.substr(0, scheme.size()), scheme)) {
    return false;
  }
  auto from = parseHostHeader(origin.substr(scheme.size()));
  auto to = parseHostHeader(host);
  if (!from || !to) return false;
  auto portOf = [](const HostHeader& h) { return h.port.empty() ? std::string("80") : h.port; };
  return from->name == to->name && from->bracketed == to->bracketed && portOf(*from) == portOf(*to);
}

}  // namespace kelloma
