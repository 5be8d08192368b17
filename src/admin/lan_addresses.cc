/*
 * Picks the addresses to offer the headset out of the machine's interfaces. A usable IPv4 address
 * gets a number, lower being better: 0 to 2 by its range, plus 10 on a virtual adapter. Sorting by
 * that number first and dropping repeats afterwards gives the list.
 */
#include "admin/lan_addresses.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/unicode_text.h"

namespace kelloma {
namespace {

struct Cand {
  std::string ip;
  int prio = 0;
};

// The dotted IPv4 form of text (also of an IPv4-mapped IPv6 address); empty for anything else.
std::optional<boost::asio::ip::address_v4> asIPv4(const std::string& text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return addr.to_v4();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return std::nullopt;
}

}  // namespace

bool isVirtualInterfaceName(const std::string& name) {
  static constexpr std::array<std::string_view, 8> kMarks = {
      "wsl", "vethernet", "docker", "hyper-v", "tailscale", "zerotier", "vmware", "virtualbox"};
  std::string lower = foldCase(name);
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::vector<std::string> rankLANAddresses(const std::vector<NetInterface>& interfaces) {
  std::vector<Cand> cands;
  for (const auto& iface : interfaces) {
    if (!iface.Up || iface.Loopback || !iface.AddrsReadable) continue;
    int penalty = isVirtualInterfaceName(iface.Name) ? 10 : 0;
    for (const auto& text : iface.Addrs) {
      auto v4 = asIPv4(text);
      if (!v4) continue;
      auto b = v4->to_bytes();
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
      int prio = (b[0] == 192 && b[1] == 168) ? 0 : (b[0] == 10 ? 1 : 2);
      cands.push_back({v4->to_string(), prio + penalty});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    return a.prio != b.prio ? a.prio < b.prio : a.ip < b.ip;
  });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : cands) {
    // The list is sorted by now, so the copy kept of a repeated address is its best-ranked one.
    if (seen.insert(c.ip).second) out.push_back(std::move(c.ip));
  }
  return out;
}

std::vector<std::string> getLocalLANIPs() {
  auto interfaces = listNetInterfaces();
  if (!interfaces) return {};
  return rankLANAddresses(*interfaces);
}

}  // namespace kelloma
