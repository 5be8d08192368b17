#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/body_plan.h"
#include "http/reply.h"
#include "http/request_reader.h"
#include "platform/descriptors.h"
#include "platform/file_send.h"
#include "platform/peer_hangup_watch.h"
#include "platform/resource_limits.h"
#include "util/host_port.h"
#include "util/mutex.h"
#include "util/process_log.h"
#include "util/strings.h"
#include "util/task_group.h"

namespace kelloma {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kClosedText = "http: Server closed";
constexpr std::string_view kAddressInUseText = ": Address already in use";
// A connection's read buffer larger than this after a request is given back.
constexpr size_t kKeptBuffer = 64 << 10;
constexpr size_t kStreamChunk = 256 << 10;
// The most one zero-copy send of a file slice is asked to move, so that the write deadline is
// renewed as it goes.
constexpr uint64_t kSendChunk = 1 << 20;
constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};
constexpr std::chrono::milliseconds kDefaultWriteTimeout{60000};
constexpr size_t kDefaultPerAddress = 32;
constexpr size_t kDefaultLoopbackReserve = 32;
constexpr size_t kMaxTotalConnections = 1024;
// A connection refused for want of room is closed this long after its refusal was sent, so
// that the client reads the refusal before the close resets the connection; at most this many
// wait so at once.
constexpr std::chrono::milliseconds kBusyLinger{1000};
constexpr size_t kMaxLingering = 64;
// After refusing a request, what the client still sends is read and dropped for a little while,
// so that closing with unread input does not reset the connection before the refusal arrives.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr size_t kDrainLimit = 1 << 20;
// The accepting loop looks at least this often whether the server was closed meanwhile.
constexpr std::chrono::milliseconds kAcceptCheckEvery{250};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The client's address, an IPv4 address mapped into IPv6 written as IPv4.
asio::ip::address clientAddress(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string formatPeer(const tcp::endpoint& ep) {
  auto a = clientAddress(ep);
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

HttpServer::ConnectionLimits defaultLimits() {
  HttpServer::ConnectionLimits limits;
  limits.perAddress = kDefaultPerAddress;
  limits.loopbackReserve = kDefaultLoopbackReserve;
  // Each connection may hold a socket and a streamed file; some descriptors stay for the rest.
  size_t descriptors = openDescriptorLimit();
  limits.total = kMaxTotalConnections;
  if (descriptors > 0) {
    size_t places = descriptors > 128 ? (descriptors - 128) / 2 : 0;
    places = places > limits.loopbackReserve ? places - limits.loopbackReserve : 0;
    limits.total = std::clamp<size_t>(places, 16, limits.total);
  }
  return limits;
}

template <typename Message>
void copyHeaders(const Response& w, Message& m) {
  for (const auto& [k, v] : w.headers) m.insert(k, v);
}

using StreamedResponse = bhttp::response<bhttp::buffer_body>;
using StreamedSerializer = bhttp::response_serializer<bhttp::buffer_body>;

// The serialized head of sr's message, which sr then counts as written.
std::string headText(StreamedSerializer& sr, beast::error_code& ec) {
  std::string text;
  sr.split(true);
  while (!ec && !sr.is_header_done()) {
    size_t taken = 0;
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(b.data()), b.size());
      }
      taken = beast::buffer_bytes(buffers);
    });
    if (!ec) sr.consume(taken);
  }
  return text;
}

// Writes the head and the streamed body of res (w's), calling progressed after each piece; the
// slices of plan's file go straight from the file when the system can. False when the connection
// must be closed.
bool writeStreamed(tcp::socket& sock, StreamedResponse& res, const Response& w, bool bodyless,
                   BodyPlan* plan, const std::function<void()>& progressed) {
  beast::error_code ec;
  StreamedSerializer sr{res};
  if (plan && w.streamLength > 0) {
    // The head leaves with the file's first bytes.
    std::string head = headText(sr, ec);
    if (ec || !sendAheadOfFile(static_cast<intptr_t>(sock.native_handle()), head)) return false;
  } else {
    bhttp::write_header(sock, sr, ec);
    if (ec) return false;
  }
  if (bodyless || w.streamLength == 0) return true;
  const bool lengthUnknown = w.streamLength == kLengthUnknown;
  std::vector<char> buf;
  uint64_t left = w.streamLength;
  while (left > 0) {
    if (auto slice = plan ? plan->nextSlice() : std::nullopt) {
      size_t want = static_cast<size_t>(std::min<uint64_t>({left, slice->length, kSendChunk}));
      auto sent = sendFileToSocket(static_cast<intptr_t>(sock.native_handle()), plan->file(),
                                   slice->offset, want);
      if (!sent && isFileSendUnsupported(sent.error())) {
        plan = nullptr;  // the rest is read and written
        continue;
      }
      if (!sent || *sent == 0) return false;  // the client went, or the file shrank
      plan->sent(*sent);
      left -= *sent;
      progressed();
      continue;
    }
    buf.resize(kStreamChunk);
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t n = w.stream(buf.data(), want);
    if (n == 0 && lengthUnknown) break;
    if (n == 0) return false;  // source failed: the length promised can't be kept
    if (!lengthUnknown) left -= n;
    res.body().data = buf.data();
    res.body().size = n;
    res.body().more = left > 0;
    bhttp::write(sock, sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
    progressed();
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    bhttp::write(sock, sr, ec);
  }
  return !ec;
}

// Writes the reply, calling progressed after each piece of a streamed body; false when the
// connection must be closed.
bool writeResponse(
    tcp::socket& sock, const Response& w, bool head, bool keepAlive, unsigned version,
    const std::function<void()>& progressed = [] {}) {
  bool bodyless = head || w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (!w.stream) {
    beast::error_code ec;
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
  StreamedResponse res{static_cast<bhttp::status>(w.status), version};
  copyHeaders(w, res);
  res.keep_alive(keepAlive);
  if (w.streamLength != kLengthUnknown) {
    res.content_length(w.streamLength);
  } else if (version >= 11) {
    res.chunked(true);
  }  // else the body ends where the connection does
  res.body().data = nullptr;
  res.body().more = !bodyless && w.streamLength > 0;
  const auto* planned = w.stream.target<BodyPlanStream>();
  return writeStreamed(sock, res, w, bodyless, planned && !bodyless ? planned->plan.get() : nullptr,
                       progressed);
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

// The text of the exception being handled; for use inside a catch block.
std::string escapedText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the route's handler. A handler that throws fails only its own request: nothing has been
// sent yet, so the client gets a 500, and the process log one line.
void dispatchGuarded(const Router& router, const Request& req, Response& w) {
  try {
    router.dispatch(req, w);
  } catch (...) {
    processLog(fmt::format("http: {} {} from {} failed: {}", req.method, req.path, req.peer,
                           escapedText()));
    w = Response();
    writeError(w, 500, "internal server error");
  }
}

}  // namespace

// The server's state, private to it and the HttpServer that owns it.
class HttpServer::Impl {
  friend class HttpServer;

  struct Connection {
    Clock::time_point deadline = kNoDeadline;  // by when its pending read or write must end
    std::string address;                       // the client's address
    bool loopback = false;
    // When it began waiting for its next request; kNoDeadline while it is being served.
    Clock::time_point waitingSince = kNoDeadline;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  Mutex mu;
  std::condition_variable idle;
  // Open connections by native handle.
  std::map<int, Connection> connections GUARDED_BY(mu);
  // Open connections per client address, loopback left out.
  std::map<std::string, size_t> perAddress GUARDED_BY(mu);
  size_t sessions GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  std::chrono::milliseconds requestTimeout GUARDED_BY(mu) = kDefaultRequestTimeout;
  std::chrono::milliseconds writeTimeout GUARDED_BY(mu) = kDefaultWriteTimeout;
  ConnectionLimits limits GUARDED_BY(mu) = defaultLimits();
  // Refused connections waiting to be closed, each with its time.
  std::vector<std::pair<std::unique_ptr<tcp::socket>, Clock::time_point>> lingering GUARDED_BY(mu);
  std::condition_variable deadlineChanged;
  Clock::time_point nextWake GUARDED_BY(mu) = kNoDeadline;  // when the watchdog looks next
  std::thread watchdog GUARDED_BY(mu);
  // Fires when the server closes; every request's stop token follows it.
  std::stop_source closing;
  PeerHangupWatch hangups;
  // One task per accepted connection. Last, so destroyed first: the destructor's close() has
  // waited for every session to end, and this joins their threads before the rest goes away.
  TaskGroup sessionTasks;

  void session(tcp::socket& sock, const Router& router);
  // Registers a new connection from ep when the limits leave room for it (making room by
  // closing the connection that has waited longest for a request, when needed); false when it
  // must be refused.
  bool admit(int fd, const tcp::endpoint& ep) EXCLUDES(mu);
  // Answers a connection there is no room for with 503 and closes it a little later.
  void refuseBusy(tcp::socket sock);
  // Forgets a connection and lets go of its socket, which closes once no one else holds it.
  void endSession(int fd, std::shared_ptr<tcp::socket>& conn);
  // Sets the time by which the connection's pending read or write must end; waiting marks it as
  // waiting for a request.
  void setDeadline(int fd, Clock::time_point deadline, bool waiting = false);
  // Cuts off connections whose read or write outlasts its deadline and closes refused
  // connections when their time comes, until the server closes.
  void watch() EXCLUDES(mu);
  // Answers input that is no acceptable request, then drops what else the client sends.
  void refuse(tcp::socket& sock, int status, std::chrono::milliseconds timeout);
};

bool HttpServer::Impl::admit(int fd, const tcp::endpoint& ep) {
  auto address = clientAddress(ep);
  Connection conn;
  conn.address = address.to_string();
  conn.loopback = address.is_loopback();
  MutexLock lock(mu);
  if (!conn.loopback && perAddress[conn.address] >= limits.perAddress) {
    if (perAddress[conn.address] == 0) perAddress.erase(conn.address);
    return false;
  }
  size_t room = limits.total + (conn.loopback ? limits.loopbackReserve : 0);
  if (connections.size() >= room) {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->second.waitingSince == kNoDeadline) continue;
      if (oldest == connections.end() || it->second.waitingSince < oldest->second.waitingSince) {
        oldest = it;
      }
    }
    if (oldest == connections.end()) return false;
    // Wakes its read, which fails and ends that session; it no longer counts as waiting, so the
    // next newcomer takes another's place.
    shutDownSocket(oldest->first);
    oldest->second.waitingSince = kNoDeadline;
  }
  if (!conn.loopback) ++perAddress[conn.address];
  connections.emplace(fd, std::move(conn));
  ++sessions;
  return true;
}

void HttpServer::Impl::refuseBusy(tcp::socket sock) {
  beast::error_code ec;
  // A fresh connection takes the short reply at once; if it would not, the client gets none
  // rather than holding up the acceptor.
  sock.non_blocking(true, ec);
  Response w;
  writeError(w, 503, "too many connections");
  w.setHeader("Retry-After", "1");
  writeResponse(sock, w, false, false, 11);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  MutexLock lock(mu);
  if (lingering.size() >= kMaxLingering || closed) return;  // closes at once
  auto when = Clock::now() + kBusyLinger;
  lingering.emplace_back(std::make_unique<tcp::socket>(std::move(sock)), when);
  if (when < nextWake) deadlineChanged.notify_all();
}

void HttpServer::Impl::endSession(int fd, std::shared_ptr<tcp::socket>& conn) {
  {
    MutexLock lock(mu);
    // Before the socket closes, so the number is never reused here.
    if (auto it = connections.find(fd); it != connections.end()) {
      if (!it->second.loopback && --perAddress[it->second.address] == 0) {
        perAddress.erase(it->second.address);
      }
      connections.erase(it);
    }
  }
  conn.reset();  // while the server, whose io_context the socket uses, surely exists
  MutexLock lock(mu);
  if (--sessions == 0) idle.notify_all();
}

void HttpServer::Impl::setDeadline(int fd, Clock::time_point deadline, bool waiting) {
  MutexLock lock(mu);
  auto it = connections.find(fd);
  if (it == connections.end()) return;
  it->second.deadline = deadline;
  it->second.waitingSince = waiting ? Clock::now() : kNoDeadline;
  // A later deadline needs no wake-up: the watchdog finds it when it looks next.
  if (deadline < nextWake) deadlineChanged.notify_all();
}

void HttpServer::Impl::watch() {
  MutexLock lock(mu);
  while (!closed) {
    auto now = Clock::now();
    auto next = kNoDeadline;
    for (auto& [fd, conn] : connections) {
      if (conn.deadline <= now) {
        // Wakes the blocked read or write, which then fails and ends the session. The handle is
        // still the connection's: a session removes it here before its socket closes.
        shutDownSocket(fd);
        conn.deadline = kNoDeadline;
      } else {
        next = std::min(next, conn.deadline);
      }
    }
    std::erase_if(lingering, [&](auto& entry) {
      if (entry.second > now) {
        next = std::min(next, entry.second);
        return false;
      }
      // What the client sent is read first, so that the close does not reset the connection.
      beast::error_code ec;
      std::array<char, 4096> buf;
      entry.first->non_blocking(true, ec);
      for (int i = 0; i < 16 && !ec; ++i) entry.first->read_some(asio::buffer(buf), ec);
      return true;
    });
    nextWake = next;
    if (next == kNoDeadline) {
      lock.wait(deadlineChanged);
    } else {
      lock.waitUntil(deadlineChanged, next);
    }
  }
}

void HttpServer::Impl::refuse(tcp::socket& sock, int status, std::chrono::milliseconds timeout) {
  int fd = sock.native_handle();
  setDeadline(fd, Clock::now() + std::min(kDrainTime, timeout));
  Response w;
  writeError(w, status, refusalText(status));
  if (!writeResponse(sock, w, false, false, 11)) return;
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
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
  std::chrono::milliseconds timeout, writeTime;
  {
    MutexLock lock(mu);
    timeout = requestTimeout;
    writeTime = writeTimeout;
  }
  auto progressed = [&] { setDeadline(fd, Clock::now() + writeTime); };
  beast::flat_buffer buffer(kInputLimit);
  RequestReader::ReadSome readSome = [&](asio::mutable_buffer buf, beast::error_code& readEc) {
    return sock.read_some(buf, readEc);
  };
  for (;;) {
    RequestReader parser;
    setDeadline(fd, Clock::now() + timeout, true);
    ec = parser.readHeader(buffer, readSome);
    if (!ec && !parser.is_done()) ec = parser.limitBody(router.bodyLimit(parser.request.path));
    if (!ec && !parser.is_done()) {
      // A client that asked may wait for this before it sends the body.
      if (parser.version >= 11 && equalFoldAscii(parser.request.header("Expect"), "100-continue")) {
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec) ec = parser.readBody(buffer, readSome);
    }
    setDeadline(fd, kNoDeadline);
    if (ec) {
      if (int status = refusalStatus(ec)) refuse(sock, status, timeout);
      break;
    }
    Request req = std::move(parser.request);
    req.peer = peer;
    std::stop_source requestStop;
    std::stop_callback onClose(closing.get_token(), [&] { requestStop.request_stop(); });
    req.stop = requestStop.get_token();
    bool watched = false;
    req.watchHangup = [&] {
      if (!std::exchange(watched, true)) hangups.watch(fd, requestStop);
    };
    Response w;
    dispatchGuarded(router, req, w);
    if (watched) hangups.unwatch(fd);
    if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    // Without chunks an HTTP/1.0 client learns where a body of unknown length ends by the close.
    bool keepAlive = parser.keepConnection() &&
                     !(w.stream && w.streamLength == kLengthUnknown && parser.version < 11);
    progressed();
    bool written = writeResponse(sock, w, parser.verb == bhttp::verb::head, keepAlive,
                                 parser.version, progressed);
    setDeadline(fd, kNoDeadline);
    if (!written || !keepAlive) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr) {
  auto fail = [&](const std::string& op, const beast::error_code& ec) {
    // The one failure a user acts on reads the same everywhere; the system's own text for it
    // differs (and Wine has none).
    std::string why = ec == boost::asio::error::address_in_use
                          ? std::string(kAddressInUseText.substr(2))
                          : socketErrorText(ec);
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, why));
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
  prepareListeningSocket(static_cast<int>(impl->acceptor.native_handle()));
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // A connection that goes away between the wait and the accept must not leave the loop blocked.
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  Impl* raw = impl.get();
  {
    MutexLock lock(impl->mu);
    impl->watchdog = std::thread([raw] { raw->watch(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Error HttpServer::serve(const Router& router) {
  Impl& s = *impl_;
  int listening = static_cast<int>(s.acceptor.native_handle());
  for (;;) {
    bool ready = waitForConnection(listening, kAcceptCheckEvery);
    beast::error_code ec;
    tcp::socket sock(s.io);
    if (ready) s.acceptor.accept(sock, ec);
    {
      MutexLock lock(s.mu);
      if (s.closed) return Error(kClosedText);
    }
    if (!ready || ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;  // passing trouble with one connection or with resources
      }
      return Error(fmt::format("accept: {}", ec.message()));
    }
    // Sessions read and write blocking; a socket that cannot be made so is closed unanswered.
    sock.non_blocking(false, ec);
    if (ec) continue;
    // Replies are written whole (a file's head held back with its bytes), so nothing is gained
    // by delaying the last small packet of one until the client acknowledges the one before.
    sock.set_option(tcp::no_delay(true), ec);
    int fd = sock.native_handle();
    setCloseOnExec(fd);
    if (!s.admit(fd, sock.remote_endpoint(ec))) {
      s.refuseBusy(std::move(sock));
      continue;
    }
    // Both this loop and the session hold the socket, so whichever lets go last closes it, and
    // always after endSession has forgotten its number.
    auto conn = std::make_shared<tcp::socket>(std::move(sock));
    bool started = s.sessionTasks.spawn([&s, &router, fd, conn](std::stop_token) mutable {
      // Whatever fails in one connection (a reply's body that throws half-way) ends that
      // connection alone, never the server.
      try {
        s.session(*conn, router);
      } catch (...) {
        processLog(fmt::format("http: connection closed after a failure: {}", escapedText()));
      }
      s.endSession(fd, conn);
    });
    if (!started) {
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
    MutexLock lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      // shutdown() wakes the blocked accept and reads of other threads; close() would not.
      shutDownSocket(s.acceptor.native_handle());
      for (const auto& [fd, conn] : s.connections) shutDownSocket(fd);
      s.deadlineChanged.notify_all();
    }
  }
  // After the connections are cut, so that a stopped handler's reply reaches no one; outside the
  // lock, because stopping runs the requests' callbacks, which kill their programs.
  s.closing.request_stop();
  std::thread watchdog;
  std::vector<std::pair<std::unique_ptr<tcp::socket>, Clock::time_point>> lingering;
  {
    MutexLock lock(s.mu);
    auto ended = [&s]() REQUIRES(s.mu) { return s.sessions == 0; };
    if (limit == std::chrono::milliseconds::max()) {
      lock.wait(s.idle, ended);
    } else if (!lock.waitFor(s.idle, limit, ended)) {
      return false;
    }
    watchdog = std::move(s.watchdog);
    lingering = std::move(s.lingering);
  }
  if (watchdog.joinable()) watchdog.join();
  lingering.clear();  // while the io_context the sockets use surely exists
  return true;
}

void HttpServer::setRequestTimeout(std::chrono::milliseconds timeout) {
  MutexLock lock(impl_->mu);
  impl_->requestTimeout = timeout;
}

void HttpServer::setWriteTimeout(std::chrono::milliseconds timeout) {
  MutexLock lock(impl_->mu);
  impl_->writeTimeout = timeout;
}

void HttpServer::setConnectionLimits(ConnectionLimits limits) {
  MutexLock lock(impl_->mu);
  impl_->limits = limits;
}

int HttpServer::localPort() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpServer::isClosedError(const Error& e) { return e.message() == kClosedText; }

bool HttpServer::isAddressInUseError(const Error& e) {
  return e.message().ends_with(kAddressInUseText);
}

}  // namespace kelloma
