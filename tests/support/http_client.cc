/*
 * Sends one HTTP request per connection and returns the whole reply or the reason there is none.
 * Connect, write and read are chained as asynchronous steps on an event loop local to the call, so
 * the caller blocks, yet a time limit can end the wait at whichever step it has reached. A failed
 * step does not throw: the status stays 0 and the error text is set.
 */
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

namespace {

// One request on a fresh connection, its reply read whole; a limit of zero waits as long as it
// takes.
HttpReply exchange(int port, const std::string& method, const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& host, std::chrono::milliseconds limit) {
  HttpReply reply;
  asio::io_context io;
  tcp::socket sock(io);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  // A method name that Beast does not know maps to the unknown verb; setting the text sends it as
  // given all the same.
  req.method_string(method);
  req.set(bhttp::field::host, host + ":" + std::to_string(port));
  // set replaces a field of the same name, so a caller can override Host, and of repeated names
  // the last one wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Content-Length is derived from the body, so the body must be in place first.
  req.prepare_payload();
  req.keep_alive(false);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // 4 GiB, as Beast's default limit would turn large replies into errors.
  parser.body_limit(1ull << 32);
  // A HEAD reply may state a Content-Length but carries no body; without this the parser would
  // wait for one.
  if (method == "HEAD") parser.skip(true);
  boost::system::error_code failed;
  bool done = false;
  const auto ok = [&](boost::system::error_code ec) {
    failed = ec;
    return !ec;
  };
  try {
    sock.async_connect(
        tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)),
        [&](boost::system::error_code ec) {
          if (!ok(ec)) return;
          bhttp::async_write(sock, req, [&](boost::system::error_code ec, size_t) {
            if (!ok(ec)) return;
            bhttp::async_read(sock, buf, parser,
                              [&](boost::system::error_code ec, size_t) { done = ok(ec); });
          });
        });
  } catch (const std::exception& e) {
    // Reached when host is not a numeric address: make_address resolves no names, so "localhost"
    // ends here.
    reply.error = e.what();
    return reply;
  }
  if (limit.count() > 0) {
    // Handlers still pending when the time is up are not called later, because the loop is not run
    // again, so their references to locals stay unused.
    io.run_for(limit);
  } else {
    io.run();
  }
  if (!done) {
    // No recorded error here means that the limit ran out between steps.
    reply.error = failed ? failed.message() : "no reply within the limit";
    return reply;
  }
  auto res = parser.release();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& host) {
  return exchange(port, method, target, body, headers, host, std::chrono::milliseconds::zero());
}

HttpReply httpRequestWithin(std::chrono::milliseconds limit, int port, const std::string& method,
                            const std::string& target, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  return exchange(port, method, target, body, headers, "127.0.0.1", limit);
}

int freePort() {
  asio::io_context io;
  // Port 0 makes the system pick a free one. It is released on return, so another process can take
  // it before the caller binds it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace kelloma::testing
