// Splitting "host:port" texts the usual way: an IPv6 host is written in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelloma {

// Host and port of addr: "h:p", "[v6]:p", ":p". Nothing when addr has no port part, a bracket is
// unbalanced, or an unbracketed host holds another colon.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// The port of addr as a decimal integer, or fallback when addr cannot be split or the port part
// is no decimal integer.
int announcedPort(std::string_view addr, int fallback = 1339);

}  // namespace kelloma
