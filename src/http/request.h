// What a handler sees of a request, and what it fills in as the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/header_list.h"

namespace kelloma {

struct Request {
  std::string method;                        // "GET", "POST", ...
  std::string path;                          // decoded path, without the query
  std::map<std::string, std::string> query;  // first value of each name, decoded
  HeaderList headers;
  std::string peer;  // the connection's peer: "1.2.3.4:5678" or "[::1]:5678"
  std::string body;
  // Fires when the server closes, and, once stopOnHangup was called, when the client goes away
  // before the reply: work done only for this request (waits, outside programs) ends then.
  std::stop_token stop;
  // Set by the server: from its first call on, stop also fires when the client goes away.
  std::function<void()> watchHangup;

  // The first header of that name (any case); empty when absent.
  std::string_view header(std::string_view name) const;
  // The first value of a query parameter; empty when absent.
  std::string queryValue(const std::string& name) const;
  // stop, once the server watches for the client going away (a client already gone counts too).
  // For handlers that may work or wait long (an outside program, a dialog): the watch costs the
  // server two thread wake-ups, a good part of a quick reply's time, so quick handlers do without.
  std::stop_token stopOnHangup() const;
};

// Produces the next bytes of a streamed body into buf (at most cap); 0 ends the body early,
// which closes the connection, or, when its length is unknown, ends it.
using BodyProducer = std::function<size_t(char* buf, size_t cap)>;

// The streamLength of a body whose length is known only at its end: it goes in chunks to
// HTTP/1.1 clients, and to HTTP/1.0 clients until the connection closes.
inline constexpr uint64_t kLengthUnknown = UINT64_MAX;

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A streamed body of streamLength bytes (or kLengthUnknown) replaces body when set.
  BodyProducer stream;
  uint64_t streamLength = 0;

  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace kelloma
