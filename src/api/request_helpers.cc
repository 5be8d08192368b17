/*
 * Shared request parsing for the handlers; failures come back as values, and only resolveOrRefuse
 * writes a reply itself.
 */
#include "api/request_helpers.h"

#include <charconv>

#include "http/reply.h"

namespace kelloma {

Result<json> bodyObject(const Request& req) {
  Result<json> parsed = parseFirstJSONValue(req.body);
  // A parse failure skips this test and is returned with its own message.
  if (parsed && !parsed->is_object()) return Error("invalid json");
  return parsed;
}

std::optional<int> queryInt(const Request& req, const std::string& name) {
  std::string text = req.queryValue(name);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must reach the end of the text: "12" gives 12, while "12a" and "" give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<ResolvedPath> resolveOrRefuse(const ConfigStore& config, const std::string& root,
                                            std::string_view path, Response& w) {
  auto resolved = resolvePath(config, root, path);
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return std::nullopt;
  }
  return std::move(*resolved);
}

}  // namespace kelloma
