/*
 * Converts between raw text and its percent-escaped form. parseQuery cuts the raw query at "&" and
 * "=" first and only then runs percentDecode on the pieces, so an escaped "%26" or "%3D" stays
 * part of a name or value.
 */
#include "http/url_encoding.h"

#include "util/strings.h"

namespace kelloma {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" is refused since 0 + 2 >= 2, while "%2F" passes
      // and gives 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (const auto& pair : splitString(raw, '&')) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name.
    std::string_view name = std::string_view(pair).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    auto k = percentDecode(name, true);
    auto v = percentDecode(value, true);
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));  // keeps the first value
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that byte 0xC3 gives the table indexes 12 and 3; a negative char would index
  // before the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace kelloma
