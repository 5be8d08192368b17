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
// The host part of the peer address, or the whole text when it cannot be split.
std::string peerHost(const Request& req);

}  // namespace kelloma
