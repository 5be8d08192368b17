#include "http/http_server.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/reply.h"
#include "http/url_encoding.h"
#include "platform/descriptors.h"
#include "platform/peer_hangup_watch.h"
#include "util/host_port.h"
#include "util/strings.h"

namespace kelloma {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kClosedText = "http: Server closed";
constexpr size_t kMaxRequestBody = 8 << 20;
constexpr size_t kStreamChunk = 256 << 10;
constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};
// After refusing a request, what the client still sends is read and dropped for a little while,
// so that closing with unread input does not reset the connection before the refusal arrives.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr size_t kDrainLimit = 1 << 20;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

std::string formatPeer(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Request toRequest(const bhttp::request<bhttp::string_body>& in, const std::string& peer) {
  Request r;
  r.method = std::string(in.method_string());
  std::string_view target = in.target();
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto decoded = percentDecode(rawPath, false);
  r.path = decoded ? *decoded : std::string(rawPath);
  if (q != std::string_view::npos) r.query = parseQuery(target.substr(q + 1));
  for (const auto& f : in) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.peer = peer;
  r.body = in.body();
  return r;
}

template <typename Message>
void copyHeaders(const Response& w, Message& m) {
  for (const auto& [k, v] : w.headers) m.insert(k, v);
}

// Writes the reply; false when the connection must be closed.
bool writeResponse(tcp::socket& sock, const Response& w, bool head, bool keepAlive,
                   unsigned version) {
  beast::error_code ec;
  bool bodyless = head || w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (!w.stream) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status), version};
    copyHeaders(w, res);
    res.keep_alive(keepAlive);
    if (bodyless) {
      if (w.status != 204 && w.status != 304) res.content_length(w.body.size());
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(sock, sr, ec);
    } else {
      res.body() = w.body;
      res.prepare_payload();
      bhttp::write(sock, res, ec);
    }
    return !ec;
  }
  bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(w.status), version};
  copyHeaders(w, res);
  res.keep_alive(keepAlive);
  res.content_length(w.streamLength);
  res.body().data = nullptr;
  res.body().more = !bodyless && w.streamLength > 0;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  bhttp::write_header(sock, sr, ec);
  if (ec) return false;
  if (bodyless || w.streamLength == 0) return true;
  std::vector<char> buf(kStreamChunk);
  uint64_t left = w.streamLength;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t n = w.stream(buf.data(), want);
    if (n == 0) return false;  // source failed: the length promised can't be kept
    left -= n;
    res.body().data = buf.data();
    res.body().size = n;
    res.body().more = left > 0;
    bhttp::write(sock, sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    bhttp::write(sock, sr, ec);
  }
  return !ec;
}

// The refusal of input that is no acceptable request; 0 when the read failed for another
// reason (the client went away, or ended before a request began), which gets no reply.
int refusalStatus(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return 0;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

const char* refusalText(int status) {
  switch (status) {
    case 431:
      return "request header fields too large";
    case 413:
      return "request body too large";
    default:
      return "bad request";
  }
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mu;
  std::condition_variable idle;
  // Native handles of open connections, each with the time by which its pending read must end.
  std::map<int, Clock::time_point> connections;
  size_t sessions = 0;
  bool closed = false;
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  std::condition_variable deadlineChanged;
  std::thread watchdog;
  // Fires when the server closes; every request's stop token follows it.
  std::stop_source closing;
  PeerHangupWatch hangups;

  void session(tcp::socket& sock, const Router& router);
  // Forgets a connection and closes its socket (when conn still holds it).
  void endSession(int fd, std::unique_ptr<tcp::socket>& conn);
  void setDeadline(int fd, Clock::time_point deadline);
  // Cuts off connections whose read outlasts its deadline, until the server closes.
  void watch();
  // Answers input that is no acceptable request, then drops what else the client sends.
  void refuse(tcp::socket& sock, int status, std::chrono::milliseconds timeout);
};

void HttpServer::Impl::endSession(int fd, std::unique_ptr<tcp::socket>& conn) {
  {
    std::lock_guard lock(mu);
    connections.erase(fd);  // before the socket closes, so the number is never reused here
  }
  conn.reset();  // while the server, whose io_context the socket uses, surely exists
  std::lock_guard lock(mu);
  if (--sessions == 0) idle.notify_all();
}

void HttpServer::Impl::setDeadline(int fd, Clock::time_point deadline) {
  std::lock_guard lock(mu);
  auto it = connections.find(fd);
  if (it == connections.end()) return;
  it->second = deadline;
  if (deadline != kNoDeadline) deadlineChanged.notify_all();
}

void HttpServer::Impl::watch() {
  std::unique_lock lock(mu);
  while (!closed) {
    auto now = Clock::now();
    auto next = kNoDeadline;
    for (auto& [fd, deadline] : connections) {
      if (deadline <= now) {
        // Wakes the blocked read, which then fails and ends the session. The handle is still
        // the connection's: a session removes it here before its socket closes.
        ::shutdown(fd, SHUT_RDWR);
        deadline = kNoDeadline;
      } else {
        next = std::min(next, deadline);
      }
    }
    if (next == kNoDeadline) {
      deadlineChanged.wait(lock);
    } else {
      deadlineChanged.wait_until(lock, next);
    }
  }
}

void HttpServer::Impl::refuse(tcp::socket& sock, int status, std::chrono::milliseconds timeout) {
  Response w;
  writeError(w, status, refusalText(status));
  if (!writeResponse(sock, w, false, false, 11)) return;
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  int fd = sock.native_handle();
  setDeadline(fd, Clock::now() + std::min(kDrainTime, timeout));
  std::vector<char> buf(16 << 10);
  for (size_t dropped = 0; dropped < kDrainLimit;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    dropped += n;
  }
  setDeadline(fd, kNoDeadline);
}

void HttpServer::Impl::session(tcp::socket& sock, const Router& router) {
  beast::error_code ec;
  std::string peer = formatPeer(sock.remote_endpoint(ec));
  int fd = sock.native_handle();
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu);
    timeout = requestTimeout;
  }
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    setDeadline(fd, Clock::now() + timeout);
    bhttp::read_header(sock, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client that asked may wait for this before it sends the body.
      if (parser.get().version() >= 11 &&
          equalFoldAscii(parser.get()[bhttp::field::expect], "100-continue")) {
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec) bhttp::read(sock, buffer, parser, ec);
    }
    setDeadline(fd, kNoDeadline);
    if (ec) {
      if (int status = refusalStatus(ec)) refuse(sock, status, timeout);
      break;
    }
    const auto& in = parser.get();
    Request req = toRequest(in, peer);
    std::stop_source requestStop;
    std::stop_callback onClose(closing.get_token(), [&] { requestStop.request_stop(); });
    req.stop = requestStop.get_token();
    Response w;
    hangups.watch(fd, requestStop);
    router.dispatch(req, w);
    hangups.unwatch(fd);
    bool keepAlive = in.keep_alive();
    if (!writeResponse(sock, w, in.method() == bhttp::verb::head, keepAlive, in.version())) break;
    if (!keepAlive) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr) {
  auto fail = [&](const std::string& op, const beast::error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  };
  auto parts = splitHostPort(addr);
  if (!parts) return Error(fmt::format("listen tcp {}: missing port in address", addr));
  const std::string& portText = parts->second;
  bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && (portText.size() > 5 || std::stoi(portText) > 65535)) {
    return Error(fmt::format("listen tcp {}: address {}: invalid port", addr, addr));
  }
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep;
  if (parts->first.empty()) {
    int port = announcedPort(addr, -1);
    if (port < 0 || port > 65535) return fail("lookup", asio::error::service_not_found);
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl->io);
    auto results = resolver.resolve(parts->first, parts->second,
                                    tcp::resolver::passive | tcp::resolver::address_configured, ec);
    if (ec || results.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
    ep = *results.begin();
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (ec && ep.protocol() == tcp::v6() && parts->first.empty()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // a machine without IPv6
    impl->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  setCloseOnExec(impl->acceptor.native_handle());
  if (ep.protocol() == tcp::v6() && parts->first.empty()) {
    impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  Impl* raw = impl.get();
  impl->watchdog = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Error HttpServer::serve(const Router& router) {
  Impl& s = *impl_;
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(s.io);
    s.acceptor.accept(sock, ec);
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return Error(kClosedText);
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;  // passing trouble with one connection or with resources
      }
      return Error(fmt::format("accept: {}", ec.message()));
    }
    int fd = sock.native_handle();
    setCloseOnExec(fd);
    {
      std::lock_guard lock(s.mu);
      s.connections.emplace(fd, kNoDeadline);
      ++s.sessions;
    }
    auto conn = std::make_unique<tcp::socket>(std::move(sock));
    try {
      std::thread([&s, &router, fd, conn = std::move(conn)]() mutable {
        s.session(*conn, router);
        s.endSession(fd, conn);
      }).detach();
    } catch (const std::system_error&) {
      // The system gives no more threads for now: this one connection is closed unanswered,
      // and the server goes on serving the ones it has.
      s.endSession(fd, conn);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void HttpServer::close() { (void)close(std::chrono::milliseconds::max()); }

bool HttpServer::close(std::chrono::milliseconds limit) {
  if (!impl_) return true;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      // shutdown() wakes the blocked accept and reads of other threads; close() would not.
      ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
      for (const auto& [fd, deadline] : s.connections) ::shutdown(fd, SHUT_RDWR);
      s.deadlineChanged.notify_all();
    }
  }
  // After the connections are cut, so that a stopped handler's reply reaches no one; outside the
  // lock, because stopping runs the requests' callbacks, which kill their programs.
  s.closing.request_stop();
  std::unique_lock lock(s.mu);
  auto ended = [&] { return s.sessions == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    s.idle.wait(lock, ended);
  } else if (!s.idle.wait_for(lock, limit, ended)) {
    return false;
  }
  std::thread watchdog = std::move(s.watchdog);
  lock.unlock();
  if (watchdog.joinable()) watchdog.join();
  return true;
}

void HttpServer::setRequestTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->requestTimeout = timeout;
}

int HttpServer::localPort() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpServer::isClosedError(const Error& e) { return e.message() == kClosedText; }

}  // namespace kelloma
