// Which names a request's Host and Origin headers may give this server. A web page the user
// visits can point a domain of its own at this machine (DNS rebinding) and then talk to the
// server as a same-origin page; the peer address cannot tell such a request from the headset's or
// the dashboard's, the Host header can.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace kelloma {

// This machine as Host headers may name it.
struct HostIdentity {
  std::string hostName;                   // as the system reports it; empty when unknown
  std::vector<std::string> localDomains;  // DNS domains of the local network, e.g. "fritz.box"
};

// A Host header split into its name (lower-cased, an IPv6 literal without brackets, one trailing
// dot dropped) and its port (empty when none). Nothing when the text is no host: an empty name,
// an unbracketed IPv6 address, or a port that is not a number from 0 to 65535.
struct HostHeader {
  std::string name;
  std::string port;
  bool bracketed = false;  // the name was an IPv6 literal in brackets
};
std::optional<HostHeader> parseHostHeader(std::string_view text);

// The rule for every route: an IPv4 literal or a bracketed IPv6 literal (any address: the headset
// connects by the address discovery gave it), "localhost", or this machine's name, alone or
// followed by a domain no stranger can hold: one of the machine's local DNS domains, or a
// suffix reserved for or only used in home and private networks ("local", "lan", "home.arpa",
// "fritz.box", ...). A longer name under a public domain is refused even when its first label
// is this machine's name: whoever owns that domain could point it here.
bool isAcceptedHost(std::string_view host, const HostIdentity& self);

// The stricter rule of the dashboard's endpoints: a loopback literal (127.0.0.0/8, ::1, or IPv4
// mapped into IPv6), "localhost", or this machine's name alone.
bool isLoopbackHost(std::string_view host, const HostIdentity& self);

// The browser-side half of the dashboard guard: a Host header, when present, passes
// isLoopbackHost, and an Origin header, when present, is "http://" with the same host and port
// as the Host header (port 80 when none is written). An Origin without a Host fails.
bool isLoopbackBrowserRequest(const Request& req, const HostIdentity& self);

}  // namespace kelloma
