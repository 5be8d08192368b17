#include "support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/strings.h"

namespace kelloma::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& host) {
  HttpReply reply;
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.method_string(method);
    req.set(bhttp::field::host, host + ":" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    req.keep_alive(false);
    bhttp::write(sock, req);
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(sock, buf, parser);
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

HttpReply httpRequestWithin(std::chrono::milliseconds limit, int port, const std::string& method,
                            const std::string& target, const std::string& body) {
  HttpReply reply;
  asio::io_context io;
  tcp::socket sock(io);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.method_string(method);
  req.set(bhttp::field::host, host);
  req.body() = body;
  req.prepare_payload();
  req.keep_alive(false);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code failed;
  bool done = false;
  const auto fail = [&](boost::system::error_code ec) {
    failed = ec;
    return !ec;
  };
  sock.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](boost::system::error_code ec) {
        if (!fail(ec)) return;
        bhttp::async_write(sock, req, [&](boost::system::error_code ec, size_t) {
          if (!fail(ec)) return;
          bhttp::async_read(sock, buf, res,
                            [&](boost::system::error_code ec, size_t) { done = fail(ec); });
        });
      });
  io.run_for(limit);
  if (!done) {
    reply.error = failed ? failed.message() : "no reply within the limit";
    return reply;
  }
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  reply.body = res.body();
  return reply;
}

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace kelloma::testing
