#include "robustness/hostile_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/net_interfaces.h"
#include "util/strings.h"

namespace kelloma::testing {

namespace bhttp = boost::beast::http;

std::string WireReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

WireConnection::WireConnection(int port, const std::string& ipv4) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

WireConnection::~WireConnection() { close(); }

bool WireConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

void WireConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WireConnection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};  // a zero linger time makes close() send a reset
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

bool WireConnection::readSome(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || peerClosed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[64 << 10];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    peerClosed_ = true;  // an orderly end (0) or a reset (-1)
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

const std::string& WireConnection::readAtLeast(size_t want) {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (in_.size() < want && readSome(until)) {
  }
  return in_;
}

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
    parser.eager(true);
    size_t used = 0;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec || n == 0) break;
    }
    if (!parser.is_done()) break;
    const auto& res = parser.get();
    WireReply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = res.body();
    out.push_back(std::move(r));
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
      in_addr v4{};
      if (::inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) != 127) return a;
    }
  }
  return "";
}

}  // namespace kelloma::testing
