#include "http/request_reader.h"

#include "http/url_encoding.h"

namespace kelloma {

std::string requestPath(std::string_view target) {
  std::string_view rawPath = target.substr(0, target.find('?'));
  auto decoded = percentDecode(rawPath, false);
  return decoded ? *decoded : std::string(rawPath);
}

void RequestReader::on_request_impl(boost::beast::http::verb method, string_view methodText,
                                    string_view target, int httpVersion, error_code&) {
  verb = method;
  version = static_cast<unsigned>(httpVersion);
  request.method = std::string(methodText);
  std::string_view t(target.data(), target.size());
  request.path = requestPath(t);
  if (size_t q = t.find('?'); q != std::string_view::npos)
    request.query = parseQuery(t.substr(q + 1));
}

void RequestReader::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  std::string_view v(value.data(), value.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  request.headers.emplace_back(std::string(name), std::string(v));
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The body limit was checked against the length before the body began.
  if (length) request.body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace kelloma
