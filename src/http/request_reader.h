// Reads one HTTP/1.x request off a connection straight into a Request. Beast's own message type
// holds at most 64 KiB in one header field, while a browser may send a longer Cookie field (the
// cookies other local web apps leave on 127.0.0.1); here one field may take the whole header
// block's limit.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.h"

namespace kelloma {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // What has been read so far: method, decoded path and query, headers in arrival order, body.
  // The peer is left to the caller.
  Request request;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
};

// The decoded path of a request target, without its query.
std::string requestPath(std::string_view target);

}  // namespace kelloma
