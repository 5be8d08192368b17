/*
 * Asks Windows for its network adapters and turns the answer into plain UTF-8 values, once as
 * interfaces with their addresses and once as DNS domains. Both functions let GetAdaptersAddresses
 * fill a byte buffer with a linked list and then walk it. The list's nodes and strings point into
 * that buffer, so it must stay alive and unresized until the walk has copied what it needs. They
 * share no state, and each call queries the system afresh.
 */
#include "platform/net_interfaces.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/windows/wide.h"

namespace kelloma {

Result<std::vector<NetInterface>> listNetInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // An overflowing call leaves the size it needs in size, so the next pass allocates that much;
    // a fourth overflow ends in the error below.
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != ERROR_SUCCESS) return Error("GetAdaptersAddresses: " + systemMessage(rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface& iface = out.emplace_back();
    iface.Name = a->FriendlyName != nullptr ? fromWide(a->FriendlyName) : a->AdapterName;
    iface.Up = a->OperStatus == IfOperStatusUp;
    iface.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // INET6_ADDRSTRLEN also has room for the shorter IPv4 text.
      char text[INET6_ADDRSTRLEN] = {};
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) iface.Addrs.emplace_back(text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
          iface.Addrs.emplace_back(text);
      }
    }
  }
  return out;
}

// Failures are not reported: the caller gets whatever was gathered so far, possibly nothing.
std::vector<std::string> localDnsDomains() {
  std::vector<std::string> out;
  // The primary DNS suffix of the machine, then each interface's connection-specific one.
  wchar_t primary[256] = {};
  DWORD n = sizeof primary / sizeof primary[0];
  // On input n is the capacity in characters, on success the length without the terminator; 0
  // means no suffix is set.
  if (::GetComputerNameExW(ComputerNameDnsDomain, primary, &n) && n > 0) {
    out.push_back(fromWide(std::wstring_view(primary, n)));
  }
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                GAA_FLAG_SKIP_DNS_SERVER;
  ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->DnsSuffix == nullptr || *a->DnsSuffix == 0) continue;
    std::string suffix = fromWide(a->DnsSuffix);
    bool known = false;
    // Exact, case-sensitive comparison that keeps first-seen order: primary a.example with adapter
    // suffixes b.example and a.example gives a.example, b.example.
    for (const auto& d : out) known = known || d == suffix;
    if (!known) out.push_back(suffix);
  }
  return out;
}

}  // namespace kelloma
