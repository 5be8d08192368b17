/*
 * Maps exact paths to a handler and a body limit. dispatch and bodyLimit both go through find, so
 * the limit applied is that of the route that will answer, the "/" fallback included.
 */
#include "http/router.h"

#include "http/reply.h"

namespace kelloma {

void Router::handle(const std::string& path, Handler handler, size_t maxBody) {
  // Registering a path again replaces its earlier route.
  routes_[path] = Route{std::move(handler), maxBody};
}

const Router::Route* Router::find(const std::string& path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find("/");
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::dispatch(const Request& req, Response& w) const {
  const Route* route = find(req.path);
  if (route == nullptr) {
    writeNotFoundPage(w);
    return;
  }
  route->handler(req, w);
}

size_t Router::bodyLimit(const std::string& path) const {
  const Route* route = find(path);
  return route == nullptr ? 0 : route->maxBody;
}

void writeNotFoundPage(Response& w) { writeError(w, 404, "404 page not found"); }

}  // namespace kelloma
