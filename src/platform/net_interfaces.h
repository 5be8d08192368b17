// The machine's network interfaces and their addresses, as the operating system reports them.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kelloma {

struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  // False when the interface's addresses could not be read.
  bool AddrsReadable = true;
  // Addresses in text form: dotted IPv4, or IPv6 (an IPv4-mapped one as "::ffff:a.b.c.d").
  std::vector<std::string> Addrs;
};

// Every interface with its addresses; fails when the list cannot be obtained.
Result<std::vector<NetInterface>> listNetInterfaces();

// The DNS domains of the local network that the system appends to short names (on POSIX the
// "search" and "domain" lines of /etc/resolv.conf); empty when there are none or they cannot be
// read.
std::vector<std::string> localDnsDomains();

}  // namespace kelloma
