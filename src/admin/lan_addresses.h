// The addresses under which the headset can reach this PC on the LAN, best first.
#pragma once

#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace kelloma {

// True when the interface name marks a virtual adapter (WSL, Hyper-V, Docker, VPN meshes, VMs).
bool isVirtualInterfaceName(const std::string& name);

// Ranks the IPv4 addresses of the up, non-loopback interfaces: 192.168.x.x first, then 10.x.x.x,
// then the rest, each group after every real adapter when the interface is virtual; ties in text
// order; loopback and link-local addresses dropped; each address once.
std::vector<std::string> rankLANAddresses(const std::vector<NetInterface>& interfaces);

// rankLANAddresses over this machine's interfaces; empty when they cannot be listed.
std::vector<std::string> getLocalLANIPs();

}  // namespace kelloma
