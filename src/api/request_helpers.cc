#include "api/request_helpers.h"

#include <charconv>

#include "http/reply.h"

namespace kelloma {

bool requirePost(const Request& req, Response& w) {
  if (req.method == "POST") return true;
  writeError(w, 405, "POST required");
  return false;
}

Result<json> bodyObject(const Request& req) {
  Result<json> parsed = parseFirstJSONValue(req.body);
  if (parsed && !parsed->is_object()) return Error("invalid json");
  return parsed;
}

std::optional<int> queryInt(const Request& req, const std::string& name) {
  std::string text = req.queryValue(name);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kelloma
