#include "http/router.h"

#include "http/reply.h"

namespace kelloma {

void Router::handle(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

void Router::dispatch(const Request& req, Response& w) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    writeNotFoundPage(w);
    return;
  }
  it->second(req, w);
}

void writeNotFoundPage(Response& w) { writeError(w, 404, "404 page not found"); }

}  // namespace kelloma
