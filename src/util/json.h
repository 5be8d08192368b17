// JSON helpers: request bodies are read leniently (first value only, member names matched
// without regard to case, unknown members ignored) and replies are encoded safely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kelloma {

using json = nlohmann::json;                  // maps: keys in ascending order
using ordered_json = nlohmann::ordered_json;  // records: members in declaration order

// Parses the first JSON value of text; whatever follows it is ignored.
Result<json> parseFirstJSONValue(std::string_view text);

// The member named key: the exact name first, else the first whose name equals key ignoring
// ASCII case. Null when obj is no object or has no such member.
const json* findMember(const json& obj, std::string_view key);

// Typed member readers. An absent or null member leaves out unchanged and succeeds; a member of
// another type fails (false) and leaves out unchanged.
bool readMember(const json& obj, std::string_view key, std::string& out);
bool readMember(const json& obj, std::string_view key, bool& out);
bool readMember(const json& obj, std::string_view key, std::optional<bool>& out);
bool readMember(const json& obj, std::string_view key, int64_t& out);
bool readMember(const json& obj, std::string_view key, double& out);

// Encodes a value in JSONWriter's spelling (whole numbers without a fraction, invalid UTF-8 in
// strings replaced rather than failing). indent < 0 gives the compact form. An empty array in
// the document stays "[]": the lists that are null when empty are null in the document already
// (see toJSONList).
std::string encodeJSON(const json& value, int indent = -1);
std::string encodeJSON(const ordered_json& value, int indent = -1);

// A list for a reply or a file: each element through its toJSON, or null when there is none, the
// form of every list that is not documented as always an array.
template <typename T>
ordered_json toJSONList(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  ordered_json list = ordered_json::array();
  for (const T& item : items) list.push_back(toJSON(item));
  return list;
}

}  // namespace kelloma
