/*
 * Lists the machine's network interfaces with their IP addresses as text, and the DNS domains
 * named in the resolver's configuration. Both functions ask the system afresh on each call and
 * share no state. A failing getifaddrs is returned as an error, while a resolv.conf that cannot be
 * opened just gives an empty list.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelloma {

Result<std::vector<NetInterface>> listNetInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  // getifaddrs gives one row per address; rows of one interface share its name.
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface* iface = nullptr;
    // Searched again for each row, because iface points into out and a later emplace_back may move
    // the elements.
    for (auto& known : out) {
      if (known.Name == it->ifa_name) iface = &known;
    }
    if (iface == nullptr) {
      iface = &out.emplace_back();
      iface->Name = it->ifa_name;
      iface->Up = (it->ifa_flags & IFF_UP) != 0;
      iface->Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    }
    // Checked only after the interface was added, so one without an address is still listed.
    if (it->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) iface->Addrs.emplace_back(buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) iface->Addrs.emplace_back(buf);
    }
  }
  ::freeifaddrs(head);
  return out;
}

std::vector<std::string> localDnsDomains() {
  std::vector<std::string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, domain;
    words >> keyword;
    if (keyword != "search" && keyword != "domain") continue;
    // A comment ends the list: "search lan # home" gives only "lan".
    while (words >> domain && !domain.starts_with('#') && !domain.starts_with(';')) {
      if (domain != ".") out.push_back(domain);
    }
  }
  return out;
}

}  // namespace kelloma
