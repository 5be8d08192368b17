#include "app/startup.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/routes.h"
#include "api/server.h"
#include "app/tray_actions.h"
#include "app/tray_menu.h"
#include "config/config_store.h"
#include "discovery/discovery_responder.h"
#include "http/http_server.h"
#include "library/media_cache.h"
#include "library/media_tools.h"
#include "net/http_client.h"
#include "platform/browser.h"
#include "platform/desktop.h"
#include "platform/file_system.h"
#include "platform/process_runner.h"
#include "platform/quit_signals.h"
#include "platform/user_dirs.h"
#include "pregen/pregen_scheduler.h"
#include "util/host_port.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/process_log.h"

namespace kelloma {
namespace {

// Creates dir and its parents with mode 0755; failures show up later when writing into it.
void makeDirs(const std::string& dir) { (void)createDirectories(dir); }

// How long the handlers of cut-off requests get to end (and clean up after their programs) at quit;
// the process ends after that whether or not they have.
constexpr std::chrono::milliseconds kQuitGrace{1000};

// Closes the listener and every connection, stops the work of every request in flight, and ends
// every program the server started: a quit waits neither for a folder picker left open nor for a
// thumbnail run, and no tool outlives the server.
void shutDown(Server& s, HttpServer& http) {
  (void)http.close(kQuitGrace);
  terminateChildProcesses();
  // Probe results still waiting for their merged save; the quit is already bounded above.
  s.media.flushMeta();
}

std::string dataDirectory() {
  // Without a home directory the path is relative to the working directory.
  return joinPath(joinPath(homeDirectory(), ".local/share"), "kelloma");
}

// How long a copy already running gets to answer its ping.
constexpr std::chrono::seconds kPingTimeout{5};

// Whether the program listening on port of this machine is a copy of this server: its ping
// answers "ok": true.
bool ourCopyAnswers(int port) {
  HttpClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/ping", port);
  req.timeout = kPingTimeout;
  auto reply = httpDo(req);
  if (!reply || reply->status != 200) return false;
  auto value = parseFirstJSONValue(reply->body);
  return value && value->is_object() && value->value("ok", json()) == json(true);
}

}  // namespace

int runServer(const Flags& flags) {
  int port = announcedPort(flags.addr);
  auto listener = HttpServer::listen(flags.addr);
  if (!listener) {
    if (!flags.noTray && HttpServer::isAddressInUseError(listener.error()) &&
        ourCopyAnswers(port)) {
      // Another copy holds the port: show its dashboard instead of starting a second one.
      (void)openURLInBrowser(dashboardURL(port));
      return 0;
    }
    std::string line = fmt::format("listen {}: {}", flags.addr, listener.error().message());
    processLog(line);
    // A program started from the desktop has no console to read the log line in.
    if (!flags.noTray) showStartupError(line);
    return 1;
  }
  // Handlers that outlive a quit still use the server and its router until the process ends, so
  // neither is ever destroyed.
  HttpServer& http = *listener->release();

  // Background tasks hold the record until the process ends, so it is never destroyed.
  keepNewFilesOwnerWritable();
  Server& s = *new Server(dataDirectory(), locateMediaTools());
  makeDirs(s.thumbs.thumbDir());
  s.engines.makeFolders();
  s.port = port;

  s.config.loadOrInit(flags.name);
  s.media.loadAndPrewarm(s.config.snapshotRoots());
  size_t rootCount = s.config.snapshotRoots().size();
  s.log.add(fmt::format("服务已启动 · 监听 {} · {} 个媒体目录", flags.addr, rootCount));
  s.pregen.startWatcher();

  startDiscoveryResponder(s.config, port);

  const Router& router = *new Router(routes(s));

  if (flags.noTray) {
    processLog(fmt::format("Kelloma server listening on {} (ffmpeg={}, roots={})", flags.addr,
                           s.tools.ffmpeg.empty() ? "false" : "true", rootCount));
    // Shuts the server down on the system's quit request; a quit is also what ends serve below.
    std::jthread quitWatcher([&s, &http] {
      waitForQuitSignal();
      shutDown(s, http);
    });
    Error e = http.serve(router);
    if (HttpServer::isClosedError(e)) return 0;  // once quitWatcher has finished shutting down
    processLog(e.message());
    requestQuit();
    return 1;
  }

  std::jthread serving([&http, &router] {
    Error e = http.serve(router);
    if (!HttpServer::isClosedError(e))
      processLog(fmt::format("http server exited: {}", e.message()));
  });
  runPlatformTray(trayOptions(s, flags.open, [&s, &http] { shutDown(s, http); }));
  return 0;
}

}  // namespace kelloma
