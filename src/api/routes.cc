#include "api/routes.h"

#include <vector>

#include "api/admin_handlers.h"
#include "api/library_handlers.h"
#include "api/subtitle_engine_handlers.h"
#include "api/subtitle_job_handlers.h"
#include "api/subtitle_track_handlers.h"
#include "http/allowed_methods.h"
#include "http/loopback.h"
#include "http/reply.h"
#include "platform/net_interfaces.h"
#include "platform/user_dirs.h"

namespace kelloma {
namespace {

// The request bodies the routes take: none where nothing is read; room for a video path of the
// longest length stored, escaped, for the headset's posts and the dashboard's small forms; more
// for the settings and network sources, which hold several paths, addresses and keys.
constexpr size_t kNoBody = 0;
constexpr size_t kFormBody = 16 << 10;
constexpr size_t kSettingsBody = 64 << 10;

}  // namespace

Handler hostChecked(const HostIdentity& self, Handler h) {
  return [self, h = std::move(h)](const Request& req, Response& w) {
    std::string_view host = req.header("Host");
    // A request without a Host header comes from no browser, so from no rebinding page.
    if (!host.empty() && !isAcceptedHost(host, self)) {
      writeError(w, 403, "localhost only");
      return;
    }
    h(req, w);
  };
}

Handler adminOnly(const HostIdentity& self, Handler h) {
  return [self, h = std::move(h)](const Request& req, Response& w) {
    // The peer test keeps other machines out; the header test keeps out pages from other sites
    // that the user's own browser would otherwise send here.
    if (!isLoopbackRequest(req) || !isLoopbackBrowserRequest(req, self)) {
      writeError(w, 403, "localhost only");
      return;
    }
    h(req, w);
  };
}

Handler inert(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Content-Security-Policy", "sandbox");
    h(req, w);
  };
}

Handler tracked(ClientTracker& clients, std::string label, Handler h) {
  return [&clients, label = std::move(label), h = std::move(h)](const Request& req, Response& w) {
    std::string ip = peerHost(req);
    // Loopback callers (the dashboard, the tray, local tools) are never counted as a headset.
    if (!isLoopbackIP(ip)) clients.record(ip, label, std::chrono::system_clock::now());
    h(req, w);
  };
}

Handler noStore(Handler h) {
  return [h = std::move(h)](const Request& req, Response& w) {
    setNoStore(w);
    h(req, w);
  };
}

HostIdentity thisHost() { return HostIdentity{systemHostName(), localDnsDomains()}; }

Router routes(Server& s) {
  // Binds a handler of the form f(Server&, const Request&, Response&) to this server.
  auto bind = [&s](void (*f)(Server&, const Request&, Response&)) -> Handler {
    return [&s, f](const Request& req, Response& w) { f(s, req, w); };
  };
  HostIdentity self = thisHost();
  auto admin = [&](Handler h) { return adminOnly(self, std::move(h)); };
  // The handler f for the methods given only; inside every other wrapper of its route, so that
  // guards answer first and activity is noted for a refused method too.
  auto only = [&](std::vector<Method> methods, void (*f)(Server&, const Request&, Response&)) {
    return allowing(std::move(methods), bind(f));
  };
  const std::vector<Method> post{Method::Post};
  const std::vector<Method> postOrDelete{Method::Post, Method::Delete};
  Router r;
  // Every route answers only requests that name this server.
  auto add = [&](const std::string& path, Handler h, size_t maxBody = kNoBody) {
    r.handle(path, hostChecked(self, std::move(h)), maxBody);
  };
  add("/api/ping", tracked(s.clients, "ping", bind(handlePing)));
  add("/api/list", tracked(s.clients, "list", bind(handleList)));
  add("/api/recent", bind(handleRecent));
  add("/api/media", inert(tracked(s.clients, "play", bind(handleMedia))));
  add("/api/thumb", inert(bind(handleThumb)));
  add("/api/progress", only(post, handleProgress), kFormBody);
  add("/", noStore(bind(handleDashboard)));
  add("/api/network-sources", tracked(s.clients, "net-sources", bind(handleNetworkSources)));
  add("/api/admin/status", admin(noStore(bind(handleAdminStatus))));
  add("/api/admin/roots", admin(only(postOrDelete, handleAdminRoots)), kFormBody);
  add("/api/admin/network-sources", admin(only(postOrDelete, handleAdminNetworkSources)),
      kSettingsBody);
  add("/api/admin/settings", admin(only(post, handleAdminSettings)), kFormBody);
  // These two read no body, but a client may well send an empty JSON object.
  add("/api/admin/browse", admin(only(post, handleAdminBrowse)), kFormBody);
  add("/api/admin/open-folder", admin(only(post, handleAdminOpenFolder)), kFormBody);
  add("/api/admin/rescan", admin(only(post, handleAdminRescan)), kFormBody);
  add("/api/subs", inert(tracked(s.clients, "subs", noStore(bind(handleSubsList)))));
  add("/api/subs/cues", inert(noStore(bind(handleSubsCues))));
  add("/api/admin/subs/export", admin(inert(bind(handleAdminSubsExport))));
  add("/api/admin/subs/status", admin(noStore(bind(handleAdminSubsStatus))));
  add("/api/admin/subs/config", admin(only(post, handleAdminSubsConfig)), kSettingsBody);
  add("/api/admin/subs/download", admin(only(post, handleAdminSubsDownload)), kFormBody);
  add("/api/admin/subs/pregen", admin(only(post, handleAdminSubsPregen)), kFormBody);
  add("/api/subs/generate", inert(tracked(s.clients, "subs-gen", only(post, handleSubsGenerate))),
      kFormBody);
  // Takes every method: DELETE cancels, the others read. no-store on reads, set by the handler.
  add("/api/subs/job", inert(bind(handleSubsJob)));
  return r;
}

}  // namespace kelloma
