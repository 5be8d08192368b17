/*
 * Puts a check of the request method in front of a route's handler, with the refusal's texts built
 * once, when the route is wrapped.
 */
#include "http/allowed_methods.h"

#include <algorithm>
#include <string>

#include "http/reply.h"

namespace kelloma {

std::string_view methodName(Method m) {
  switch (m) {
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
  }
  return "";
}

Handler allowing(std::vector<Method> methods, Handler h) {
  std::string allow;
  for (Method m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += methodName(m);
  }
  // Taken before methods is moved into the handler below. Post alone gives "POST required"; Post
  // and Delete give "method not allowed" with "POST, DELETE" as the Allow value.
  std::string refusal = methods.size() == 1 ? std::string(methodName(methods.front())) + " required"
                                            : std::string("method not allowed");
  return [methods = std::move(methods), allow = std::move(allow), refusal = std::move(refusal),
          h = std::move(h)](const Request& req, Response& w) {
    auto named = [&req](Method m) { return req.method == methodName(m); };
    if (std::none_of(methods.begin(), methods.end(), named)) {
      writeError(w, 405, refusal);
      w.setHeader("Allow", allow);
      return;
    }
    h(req, w);
  };
}

}  // namespace kelloma
