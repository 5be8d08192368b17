#include "app/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/activity_log.h"
#include "app/process_log.h"
#include "app/routes.h"
#include "app/server.h"
#include "config/config_store.h"
#include "discovery/discovery_responder.h"
#include "http/http_server.h"
#include "library/media_cache.h"
#include "library/media_tools.h"
#include "platform/browser.h"
#include "platform/tray.h"
#include "platform/user_dirs.h"
#include "subtitles/subtitle_manager.h"
#include "util/host_port.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// Creates dir and its parents with mode 0755; failures show up later when writing into it.
void makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

std::string dataDirectory() {
  // Without a home directory the path is relative to the working directory.
  return joinPath(joinPath(homeDirectory(), ".local/share"), "kelloma");
}

}  // namespace

int runServer(const Flags& flags) {
  int port = announcedPort(flags.addr);
  auto listener = HttpServer::listen(flags.addr);
  if (!listener) {
    if (!flags.noTray) {
      // Another copy holds the port: show its dashboard instead of starting a second one.
      (void)openURLInBrowser(fmt::format("http://127.0.0.1:{}/", port));
      return 0;
    }
    processLog(fmt::format("listen {}: {}", flags.addr, listener.error().message()));
    return 1;
  }
  std::unique_ptr<HttpServer> http = std::move(*listener);

  // Background tasks hold the record until the process ends, so it is never destroyed.
  Server& s = *new Server;
  s.dataDir = dataDirectory();
  s.thumbDir = joinPath(s.dataDir, "thumbs");
  ::umask(022);
  makeDirs(s.thumbDir);
  locateMediaTools(s);
  s.port = port;
  s.subs = newSubtitleManager(s).release();  // lives as long as the process

  loadOrInitConfig(s, flags.name);
  loadCaches(s);
  size_t rootCount = snapshotRoots(s).size();
  addLog(s, fmt::format("服务已启动 · 监听 {} · {} 个媒体目录", flags.addr, rootCount));
  startPrewarm(s);
  s.subs->startPregenWatcher();

  startDiscoveryResponder(s, port);

  Router router = routes(s);

  if (flags.noTray) {
    processLog(fmt::format("Kelloma server listening on {} (ffmpeg={}, roots={})", flags.addr,
                           s.ffmpegPath.empty() ? "false" : "true", rootCount));
    Error e = http->serve(router);
    processLog(e.message());
    http->close();  // connections still use the router
    flushMeta(s);
    return 1;
  }

  std::thread serving([&] {
    Error e = http->serve(router);
    if (!HttpServer::isClosedError(e))
      processLog(fmt::format("http server exited: {}", e.message()));
  });
  runPlatformTray(s, flags.open);
  // Probe results still waiting for their merged save go to disk before anything else can hold
  // up the quit.
  flushMeta(s);
  http->close();
  serving.join();
  return 0;
}

}  // namespace kelloma
