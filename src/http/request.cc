/*
 * Finds and replaces headers by a linear search that ignores ASCII case, and reads query values; a
 * missing name gives an empty result.
 */
#include "http/request.h"

#include "util/strings.h"

namespace kelloma {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into the stored header, so it must not outlive that entry.
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

std::string Request::queryValue(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

void Response::setHeader(std::string_view name, std::string value) {
  // Removing first keeps the name single even if it was listed twice.
  std::erase_if(headers, [&](const auto& h) { return equalFoldAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

std::stop_token Request::stopOnHangup() const {
  if (watchHangup) watchHangup();
  return stop;
}

}  // namespace kelloma
