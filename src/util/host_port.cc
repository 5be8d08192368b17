/*
 * Cuts an address text at its last colon and checks the brackets around the host; the port lookup
 * builds on that split and otherwise returns the caller's fallback.
 */
#include "util/host_port.h"

#include <charconv>

namespace kelloma {

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    // "[::1]:80" is cut into "[::1]" and "80", and the host comes back as "::1".
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos ||
             port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

int announcedPort(std::string_view addr, int fallback) {
  auto parts = splitHostPort(addr);
  if (!parts) return fallback;
  const std::string& port = parts->second;
  if (port.empty()) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Digits must fill the whole port: "80x" stops early and a number too large for int sets ec, so
  // both give fallback.
  if (ec != std::errc() || end != port.data() + port.size()) return fallback;
  return value;
}

}  // namespace kelloma
