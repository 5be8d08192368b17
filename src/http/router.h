// Exact-path routing. The "/" route also receives every path no other route matches; without
// it such paths answer 404 "404 page not found".
#pragma once

#include <map>
#include <string>

#include "http/request.h"

namespace kelloma {

class Router {
 public:
  void handle(const std::string& path, Handler handler);
  void dispatch(const Request& req, Response& w) const;

 private:
  std::map<std::string, Handler> routes_;
};

// The reply for a path outside the route table.
void writeNotFoundPage(Response& w);

}  // namespace kelloma
