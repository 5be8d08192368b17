// A plain blocking HTTP/1.1 client for tests: one request per connection, everything visible.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kelloma::testing {

struct HttpReply {
  int status = 0;  // 0 when the request could not be made
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;

  // The first header of that name (any case); empty when absent.
  std::string header(const std::string& name) const;
};

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& host = "127.0.0.1");
inline HttpReply httpGet(int port, const std::string& target) {
  return httpRequest(port, "GET", target);
}
inline HttpReply httpPost(int port, const std::string& target, const std::string& body) {
  return httpRequest(port, "POST", target, body);
}

// httpRequest for a server that may be killed at any moment: the request fails (status 0) when no
// whole reply came within limit. Under Wine a killed server's port can go on taking connections
// that nothing will ever answer.
HttpReply httpRequestWithin(std::chrono::milliseconds limit, int port, const std::string& method,
                            const std::string& target, const std::string& body = "",
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

}  // namespace kelloma::testing
