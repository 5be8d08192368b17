// The guard of the dashboard's endpoints: only callers on the loopback address pass.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace kelloma {

// "localhost", an IPv4 address 127.x.x.x (also IPv4-mapped IPv6), or ::1; brackets at either
// end are ignored.
bool isLoopbackIP(std::string_view s);
// Applies isLoopbackIP to the host part of the connection's peer address; headers are never
// consulted.
bool isLoopbackRequest(const Request& req);
// The browser-side half of the dashboard guard, against cross-site pages and rebinding domains:
// a "Host" header, when present, names a loopback host, and an "Origin" header, when present, is
// this server's own loopback origin: "http://127.0.0.1", "http://localhost" or "http://[::1]"
// with the port of the Host header (none for port 80). An Origin without a Host fails.
bool isLoopbackBrowserRequest(const Request& req);
// The host part of the peer address, or the whole text when it cannot be split.
std::string peerHost(const Request& req);

}  // namespace kelloma
