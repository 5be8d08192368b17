/*
 * Reads members out of a parsed JSON document and turns documents back into text. The typed
 * readers share one helper, which finds the member, lets null pass, and stores a value only after
 * its type check succeeds. Encoding walks the document recursively and hands its values to a
 * JSONWriter, so their spelling is decided there for both document types.
 */
#include "util/json.h"

#include <cstdint>
#include <sstream>

#include "util/json_writer.h"
#include "util/strings.h"

namespace kelloma {

Result<json> parseFirstJSONValue(std::string_view text) {
  // Stream extraction stops after one value, so "{} x" yields the empty object; parsing the string
  // as a whole would reject the trailing x.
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
  // json keeps its keys sorted, so among several inexact matches the lowest in byte order wins:
  // for "name", "NAME" is taken before "Name".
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
        // The library parses non-negative integers as unsigned, so 9223372036854775808 passes the
        // integer test but would wrap to a negative int64_t; the second test refuses it. 1.0 is a
        // float and fails too.
        return m.is_number_integer() &&
               !(m.is_number_unsigned() && m.get<uint64_t>() > uint64_t(INT64_MAX));
      },
      [&](const json& m) { out = m.get<int64_t>(); });
}

// is_number also accepts integers, so 3 is read as 3.0.
bool readMember(const json& obj, std::string_view key, double& out) {
  return readWith(
      obj, key, [](const json& m) { return m.is_number(); },
      [&](const json& m) { out = m.get<double>(); });
}

namespace {

template <typename Document>
void writeDocument(JSONWriter& out, const Document& v) {
  using Type = typename Document::value_t;
  switch (v.type()) {
    case Type::object:
      out.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        out.key(it.key());
        writeDocument(out, it.value());
      }
      out.endObject();
      return;
    case Type::array:
      out.beginArray();
      for (const auto& item : v) writeDocument(out, item);
      out.endArray();
      return;
    case Type::string:
      // Taking a reference spares a copy of each string; the view stays valid because v outlives
      // the call.
      out.value(std::string_view(v.template get_ref<const std::string&>()));
      return;
    case Type::boolean:
      out.value(v.template get<bool>());
      return;
    case Type::number_integer:
      out.value(v.template get<int64_t>());
      return;
    case Type::number_unsigned:
      out.value(v.template get<uint64_t>());
      return;
    case Type::number_float:
      out.value(v.template get<double>());
      return;
    default:  // null; binary and discarded values never occur in what we build
      out.null();
  }
}

template <typename Document>
std::string encodeDocument(const Document& value, int indent) {
  std::string text;
  // The writer appends to text by reference, so text is complete once the walk returns.
  JSONWriter out(text, indent);
  writeDocument(out, value);
  return text;
}

}  // namespace

std::string encodeJSON(const json& value, int indent) { return encodeDocument(value, indent); }

std::string encodeJSON(const ordered_json& value, int indent) {
  return encodeDocument(value, indent);
}

}  // namespace kelloma
