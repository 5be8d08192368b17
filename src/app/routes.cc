#include "app/routes.h"

#include "app/client_tracking.h"
#include "http/loopback.h"
#include "http/reply.h"

namespace kelloma {

Handler adminOnly(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    if (!isLoopbackRequest(req)) {
      writeError(w, 403, "localhost only");
      return;
    }
    h(req, w);
  };
}

Handler tracked(Server& s, std::string label, Handler h) {
  return [&s, label = std::move(label), h = std::move(h)](const Request& req, Response& w) {
    recordClientActivity(s, req, label);
    h(req, w);
  };
}

Handler noStore(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    setNoStore(w);
    h(req, w);
  };
}

Router routes(Server& s) {
  (void)s;
  Router r;
  return r;
}

}  // namespace kelloma
