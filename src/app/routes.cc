/*
 * Maps each path to a handler wrapped in the rules for that path. Each wrapper returns a new
 * handler around the one it is given, so the outermost in an expression runs first and can end the
 * request before the inner ones see it. The handlers share one server record by reference, so it
 * must outlive the router.
 */
#include "app/routes.h"

#include "admin/admin_handlers.h"
#include "app/client_tracking.h"
#include "http/loopback.h"
#include "http/reply.h"
#include "library/library_handlers.h"
#include "subtitles/engine_handlers.h"
#include "subtitles/generate_handlers.h"
#include "subtitles/sub_track_handlers.h"

namespace kelloma {

// A refused request returns before h is called, so nothing wrapped inside has any effect on it.
Handler adminOnly(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    // The peer test keeps other machines out; the header test keeps out pages from other sites
    // that the user's own browser would otherwise send here.
    if (!isLoopbackRequest(req) || !isLoopbackBrowserRequest(req)) {
      writeError(w, 403, "localhost only");
      return;
    }
    h(req, w);
  };
}

Handler tracked(Server& s, std::string label, Handler h) {
  return [&s, label = std::move(label), h = std::move(h)](const Request& req, Response& w) {
    // Recorded before h runs, so a request that h then refuses still counts as a visit.
    recordClientActivity(s, req, label);
    h(req, w);
  };
}

Handler noStore(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    // The header is set first, while the reply is still h's to fill in.
    setNoStore(w);
    h(req, w);
  };
}

// Admin paths have adminOnly outermost, so their inner rules apply to admitted callers only.
// Routes without tracked, such as "/api/thumb" and "/api/progress", neither announce a headset nor
// renew its last-seen time.
Router routes(Server& s) {
  // Binds a handler of the form f(Server&, const Request&, Response&) to this server.
  auto bind = [&s](void (*f)(Server&, const Request&, Response&)) -> Handler {
    // The function pointer is copied but the server is held by reference.
    return [&s, f](const Request& req, Response& w) { f(s, req, w); };
  };
  Router r;
  r.handle("/api/ping", tracked(s, "ping", bind(handlePing)));
  r.handle("/api/list", tracked(s, "list", bind(handleList)));
  r.handle("/api/recent", bind(handleRecent));
  r.handle("/api/media", tracked(s, "play", bind(handleMedia)));
  r.handle("/api/thumb", bind(handleThumb));
  r.handle("/api/progress", bind(handleProgress));
  r.handle("/", noStore(bind(handleDashboard)));
  r.handle("/api/network-sources", tracked(s, "net-sources", bind(handleNetworkSources)));
  r.handle("/api/admin/status", adminOnly(noStore(bind(handleAdminStatus))));
  r.handle("/api/admin/roots", adminOnly(bind(handleAdminRoots)));
  r.handle("/api/admin/network-sources", adminOnly(bind(handleAdminNetworkSources)));
  r.handle("/api/admin/settings", adminOnly(bind(handleAdminSettings)));
  r.handle("/api/admin/browse", adminOnly(bind(handleAdminBrowse)));
  r.handle("/api/admin/open-folder", adminOnly(bind(handleAdminOpenFolder)));
  r.handle("/api/admin/rescan", adminOnly(bind(handleAdminRescan)));
  // The visit is noted first, then the header set, then the list built.
  r.handle("/api/subs", tracked(s, "subs", noStore(bind(handleSubsList))));
  r.handle("/api/subs/cues", noStore(bind(handleSubsCues)));
  r.handle("/api/admin/subs/export", adminOnly(bind(handleAdminSubsExport)));
  r.handle("/api/admin/subs/status", adminOnly(noStore(bind(handleAdminSubsStatus))));
  r.handle("/api/admin/subs/config", adminOnly(bind(handleAdminSubsConfig)));
  r.handle("/api/admin/subs/download", adminOnly(bind(handleAdminSubsDownload)));
  r.handle("/api/admin/subs/pregen", adminOnly(bind(handleAdminSubsPregen)));
  r.handle("/api/subs/generate", tracked(s, "subs-gen", bind(handleSubsGenerate)));
  r.handle("/api/subs/job", bind(handleSubsJob));  // no-store on reads, set by the handler
  return r;
}

}  // namespace kelloma
