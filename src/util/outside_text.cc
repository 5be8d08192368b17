/*
 * Filters text one character at a time by the width decodeUtf8At returns, 1 for an invalid byte,
 * and builds the filtered copy only when validation fails.
 */
#include "util/outside_text.h"

#include "util/unicode_text.h"

namespace kelloma {

std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decodeUtf8At(s, i);
    if (c.Valid) out.append(s.substr(i, c.Width));
    i += c.Width;
  }
  return out;
}

Result<json> parseOutsideJSON(std::string_view text) {
  if (isValidUtf8(text)) return parseFirstJSONValue(text);
  return parseFirstJSONValue(dropInvalidUtf8(text));
}

}  // namespace kelloma
