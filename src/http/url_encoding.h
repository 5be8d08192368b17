// Decoding of request targets and query strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelloma {

// Decodes %XX escapes (and "+" as a blank when plusIsSpace). Nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Parses "a=1&b=2": the first value of a repeated name counts; a pair with a malformed escape
// or a ";" is dropped; a name without "=" has the empty value.
std::map<std::string, std::string> parseQuery(std::string_view raw);

// Escapes text for use as a query value ("a b/c" -> "a+b%2Fc").
std::string queryEscape(std::string_view s);

}  // namespace kelloma
