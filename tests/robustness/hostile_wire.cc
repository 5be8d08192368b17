/*
 * Drives one TCP connection with blocking calls whose sends and reads are bounded by a time limit,
 * and splits the received bytes into HTTP replies. Each send or read starts an asynchronous
 * operation on the connection's own io_context and runs it until it completes or is cancelled.
 * Received bytes pile up in one buffer that is never consumed, so the reading calls judge the
 * whole connection's input, not just what is new. Parsing works on a plain byte view and starts
 * again from the front each time.
 */
#include "robustness/hostile_wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/net_interfaces.h"
#include "util/strings.h"

namespace kelloma::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string WireReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

struct WireConnection::Socket {
  asio::io_context io;
  tcp::socket sock{io};

  // Runs the operation just started on sock until its handler has run or left has passed; then
  // it is cancelled, and its handler still runs before this returns. False when it was cut off.
  bool finishWithin(std::chrono::steady_clock::duration left, const bool& done) {
    // Returns early once the handler has run, because the io_context then has no work left.
    io.run_for(left);
    if (done) return true;
    boost::system::error_code ec;
    sock.cancel(ec);
    io.restart();
    // The handlers write to locals of the calling method, so they must run before that method
    // returns.
    io.run();
    return false;
  }
};

// A bad address or a failed connect does not throw; open_ stays false and later sends and reads
// return false at once.
WireConnection::WireConnection(int port, const std::string& ipv4)
    : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ipv4, ec);
  if (ec) return;
  socket_->sock.connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  open_ = !ec;
}

WireConnection::~WireConnection() { close(); }

bool WireConnection::send(std::string_view bytes) {
  if (!open_) return false;
  bool done = false;
  boost::system::error_code writeError;
  // An io_context that ran out of work stays stopped; without the restart, the next run would
  // return without calling the handler.
  socket_->io.restart();
  asio::async_write(socket_->sock, asio::buffer(bytes.data(), bytes.size()),
                    [&](boost::system::error_code ec, size_t) {
                      done = true;
                      writeError = ec;
                    });
  return socket_->finishWithin(kHangGuard, done) && !writeError;
}

void WireConnection::shutdownWrite() {
  boost::system::error_code ec;
  if (open_) socket_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void WireConnection::close(bool reset) {
  if (!open_) return;
  boost::system::error_code ec;
  // A zero linger time makes the close send a reset.
  if (reset) socket_->sock.set_option(asio::socket_base::linger(true, 0), ec);
  socket_->sock.close(ec);
  open_ = false;
}

bool WireConnection::readSome(std::chrono::steady_clock::time_point until) {
  if (!open_ || peerClosed_) return false;
  // The deadline is fixed by the caller, so trickled data does not extend it: if bytes arrive 10 s
  // into a 15 s guard, the next read gets 5 s.
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  char buf[64 << 10];
  bool done = false;
  boost::system::error_code readError;
  size_t n = 0;
  socket_->io.restart();
  socket_->sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t got) {
    done = true;
    readError = ec;
    n = got;
  });
  // Cut off, the read may still have completed before the cancel reached it.
  if (!socket_->finishWithin(left, done) && readError == asio::error::operation_aborted)
    return false;
  // A timeout has already returned above with peerClosed_ still false, which lets callers tell a
  // hang from a close.
  if (readError || n == 0) {
    peerClosed_ = true;  // an orderly end or a reset
    return false;
  }
  in_.append(buf, n);
  return true;
}

// Counts from the start of the connection: with 100 bytes already in, a want of 150 waits for 50
// more and a want of 80 returns at once.
const std::string& WireConnection::readAtLeast(size_t want) {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (in_.size() < want && readSome(until)) {
  }
  return in_;
}

// The count is cumulative too: after two replies, ask for 3 to wait for the next one. The result
// can hold more than count.
std::vector<WireReply> WireConnection::readReplies(size_t count) {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    auto replies = parseReplies(in_);
    if (replies.size() >= count || !readSome(until)) return replies;
  }
}

bool WireConnection::readUntilClosed() {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (readSome(until)) {
  }
  return peerClosed_;
}

std::vector<WireReply> parseReplies(std::string_view bytes) {
  std::vector<WireReply> out;
  while (!bytes.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    // Without eager, put would stop after the header instead of going on into the body.
    parser.eager(true);
    size_t used = 0;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec || n == 0) break;
    }
    // Reached by malformed as well as incomplete input. A reply whose body ends only with the
    // connection also stops here, since the parser is never told of the end.
    if (!parser.is_done()) break;
    const auto& res = parser.get();
    WireReply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = res.body();
    out.push_back(std::move(r));
    // Pipelined replies sit back to back: if the first took 120 of 300 bytes, the next parser
    // starts at byte 120.
    bytes.remove_prefix(used);
  }
  return out;
}

std::string lanAddressOfThisMachine() {
  auto interfaces = listNetInterfaces();
  if (!interfaces) return "";
  for (const auto& iface : *interfaces) {
    if (!iface.Up || iface.Loopback) continue;
    for (const auto& a : iface.Addrs) {
      boost::system::error_code ec;
      auto v4 = asio::ip::make_address_v4(a, ec);
      // Addresses that do not parse as IPv4, such as IPv6 ones, are skipped.
      if (!ec && !v4.is_loopback()) return a;
    }
  }
  return "";
}

}  // namespace kelloma::testing
