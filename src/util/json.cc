#include "util/json.h"

#include <cstdint>
#include <sstream>

#include "util/strings.h"

namespace kelloma {

Result<json> parseFirstJSONValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  json value;
  try {
    in >> value;  // stops after the first complete value
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  return value;
}

const json* findMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

namespace {

// Absent and null members succeed without a value.
template <typename Check, typename Get>
bool readWith(const json& obj, std::string_view key, Check check, Get get) {
  const json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return true;
  if (!check(*m)) return false;
  get(*m);
  return true;
}

}  // namespace

bool readMember(const json& obj, std::string_view key, std::string& out) {
  return readWith(
      obj, key, [](const json& m) { return m.is_string(); },
      [&](const json& m) { out = m.get<std::string>(); });
}

bool readMember(const json& obj, std::string_view key, bool& out) {
  return readWith(
      obj, key, [](const json& m) { return m.is_boolean(); },
      [&](const json& m) { out = m.get<bool>(); });
}

bool readMember(const json& obj, std::string_view key, std::optional<bool>& out) {
  return readWith(
      obj, key, [](const json& m) { return m.is_boolean(); },
      [&](const json& m) { out = m.get<bool>(); });
}

bool readMember(const json& obj, std::string_view key, int64_t& out) {
  return readWith(
      obj, key,
      [](const json& m) {
        return m.is_number_integer() &&
               !(m.is_number_unsigned() && m.get<uint64_t>() > uint64_t(INT64_MAX));
      },
      [&](const json& m) { out = m.get<int64_t>(); });
}

bool readMember(const json& obj, std::string_view key, double& out) {
  return readWith(
      obj, key, [](const json& m) { return m.is_number(); },
      [&](const json& m) { out = m.get<double>(); });
}

std::string encodeJSON(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string encodeJSON(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kelloma
