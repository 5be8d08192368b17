// Exact-path routing. The "/" route also receives every path no other route matches; without
// it such paths answer 404 "404 page not found". A router is built before serving starts and only
// read afterwards, so any number of connection threads may route through it at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "http/request.h"

namespace kelloma {

class Router {
 public:
  // Routes path to handler. maxBody is the largest request body the route takes; the server
  // refuses a larger one before reading it. Routes that read no body keep the default 0.
  void handle(const std::string& path, Handler handler, size_t maxBody = 0);
  void dispatch(const Request& req, Response& w) const;
  // The largest body the route of path takes (decoded path, as in Request::path).
  size_t bodyLimit(const std::string& path) const;

 private:
  struct Route {
    Handler handler;
    size_t maxBody = 0;
  };
  // The route of path, or the "/" route; null when neither exists.
  const Route* find(const std::string& path) const;
  std::map<std::string, Route> routes_;
};

// The reply for a path outside the route table.
void writeNotFoundPage(Response& w);

}  // namespace kelloma
