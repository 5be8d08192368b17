/*
 * Answers the dashboard by turning requests into calls on the config store, the media library and
 * the desktop. Handlers that change the configuration follow one path: decode, change the store,
 * log what was done, then reply with a freshly built status, so the page needs no second request
 * to show the result. A refused request returns right after its error, before any status is
 * written. The add-and-remove handlers test for POST alone and treat whatever else arrives as
 * DELETE, so they depend on the route table to let nothing further through.
 */
#include "api/admin_handlers.h"

#include <optional>

#include <fmt/format.h>

#include "admin/admin_status.h"
#include "admin/dashboard_page.h"
#include "admin/lan_addresses.h"
#include "api/request_helpers.h"
#include "api/subtitle_status.h"
#include "config/config_store.h"
#include "config/network_sources.h"
#include "http/reply.h"
#include "http/router.h"
#include "platform/desktop.h"
#include "subtitles/engine_status.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Clock and LAN addresses are read anew for each reply. Call it after a change, not before, or the
// reply shows the old state.
void writeStatus(Server& s, Response& w) {
  auto now = std::chrono::system_clock::now();
  writeJSON(w, toJSON(buildAdminStatus(adminStatusSources(s), now, getLocalLANIPs())));
}

// Gives nothing both for a body that is no JSON object and for a member that cannot be read; the
// caller answers the two alike. It checks form only: addNetworkSource may still refuse the values.
std::optional<NetworkSource> decodeNetworkSource(const Request& req) {
  auto j = bodyObject(req);
  NetworkSource n;
  if (!j || !readMember(*j, "kind", n.Kind) || !readMember(*j, "label", n.Label) ||
      !readMember(*j, "host", n.Host) || !readMember(*j, "share", n.Share) ||
      !readMember(*j, "path", n.Path) || !readMember(*j, "username", n.Username) ||
      !readMember(*j, "password", n.Password) || !readMember(*j, "apiKey", n.ApiKey)) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

AdminStatusSources adminStatusSources(Server& s) {
  // The subtitle part is turned into JSON here, so it shows the moment of this call.
  return {s.config, s.clients, s.log, s.tools, s.port, toJSON(subtitleStatus(s)), &s.index};
}

void handleDashboard(Server&, const Request& req, Response& w) {
  if (req.path != "/") {
    writeNotFoundPage(w);
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // Keeps browsers from showing a stored page after the program, and the page compiled into it,
  // has changed.
  setNoStore(w);
  w.body = std::string(kDashboardPage);
}

void handleNetworkSources(Server& s, const Request&, Response& w) {
  // Starts as an array because a default JSON value is null; without sources the headset gets [].
  ordered_json list = ordered_json::array();
  for (const auto& n : s.config.snapshotNetworkSources()) list.push_back(toJSON(n));
  setNoStore(w);
  writeJSON(w, ordered_json{{"sources", list}});
}

void handleAdminStatus(Server& s, const Request&, Response& w) {
  setNoStore(w);
  writeStatus(s, w);
}

void handleAdminRoots(Server& s, const Request& req, Response& w) {
  if (req.method == "POST") {
    auto j = bodyObject(req);
    std::string label, dir;
    if (!j || !readMember(*j, "label", label) || !readMember(*j, "dir", dir)) {
      writeError(w, 400, "请求格式错误");
      return;
    }
    auto added = s.config.addRoot(label, dir);
    if (!added) {
      writeError(w, 400, added.error().message());
      return;
    }
    // Logs the root as the store returned it, not the text that was posted.
    s.log.add(fmt::format("已添加目录「{}」({})", added->Label, added->Dir));
    // Pre-warms from a snapshot taken after the addition, so the new root is included.
    s.media.startPrewarm(s.config.snapshotRoots());
    writeStatus(s, w);
    return;
  }
  // DELETE, the only other method the route takes.
  std::string id(trimUnicodeSpace(req.queryValue("id")));
  // A missing or blank id never reaches the store and ends in the same 404 as an unknown one. The
  // removed root is handed back because the log line below still needs its label.
  auto removed = id.empty() ? std::nullopt : s.config.removeRoot(id);
  if (!removed) {
    writeError(w, 404, "未找到该目录");
    return;
  }
  s.log.add(fmt::format("已移除目录「{}」", removed->Label));
  writeStatus(s, w);
}

void handleAdminNetworkSources(Server& s, const Request& req, Response& w) {
  if (req.method == "POST") {
    auto n = decodeNetworkSource(req);
    if (!n) {
      writeError(w, 400, "invalid json");
      return;
    }
    auto added = s.config.addNetworkSource(*n);
    if (!added) {
      writeError(w, 400, added.error().message());
      return;
    }
    // Kind and label only: the password and API key of the source stay out of the log.
    s.log.add(
        fmt::format("已添加网络源 [{}] {}", networkSourceKindName(added->Kind), added->Label));
    writeStatus(s, w);
    return;
  }
  // DELETE, the only other method the route takes.
  std::string id(trimUnicodeSpace(req.queryValue("id")));
  auto removed = id.empty() ? std::nullopt : s.config.removeNetworkSource(id);
  if (!removed) {
    writeError(w, 404, "not found");
    return;
  }
  s.log.add(
      fmt::format("已移除网络源 [{}] {}", networkSourceKindName(removed->Kind), removed->Label));
  writeStatus(s, w);
}

void handleAdminSettings(Server& s, const Request& req, Response& w) {
  auto j = bodyObject(req);
  std::string hostName;
  // Optional, so that an absent member (leave autostart alone) differs from false (turn it off).
  std::optional<bool> autostart;
  if (!j || !readMember(*j, "hostName", hostName) || !readMember(*j, "autostart", autostart)) {
    writeError(w, 400, "请求格式错误");
    return;
  }
  // A blank name, like an absent one, leaves the name alone.
  std::string name(trimUnicodeSpace(hostName));
  if (s.config.setHostName(name)) s.log.add("已更新服务端名称为「" + name + "」");
  if (autostart) {
    // A failure ends the request with 500 and no status; a host name set above stays set.
    if (auto st = setAutostartEnabled(*autostart); !st) {
      writeError(w, 500, "设置开机自启失败: " + st.error().message());
      return;
    }
    s.log.add(*autostart ? "已开启 Windows 开机自启" : "已关闭 Windows 开机自启");
  }
  writeStatus(s, w);
}

void handleAdminBrowse(Server&, const Request& req, Response& w) {
  // A page that went away no longer wants the answer.
  auto picked = pickFolderDialog(req.stopOnHangup());
  if (!picked) {
    writeError(w, 500, picked.error().message());
    return;
  }
  writeJSON(w, json{{"path", *picked}});
}

void handleAdminOpenFolder(Server& s, const Request& req, Response& w) {
  auto j = bodyObject(req);
  std::string id;
  if (!j || !readMember(*j, "id", id)) {
    writeError(w, 400, "bad request");
    return;
  }
  // The page sends an id and the folder comes from the configuration, so only configured roots can
  // be opened.
  auto root = s.config.getRoot(id);
  if (!root) {
    writeError(w, 404, "not found");
    return;
  }
  (void)openFolderInOS(root->Dir);  // the file manager reports its own failures
  writeJSON(w, json{{"ok", true}});
}

void handleAdminRescan(Server& s, const Request&, Response& w) {
  s.log.add("手动触发媒体库元信息扫描");
  // Covers the roots of this moment; one added later gets its own pre-warm from handleAdminRoots.
  s.media.startPrewarm(s.config.snapshotRoots());
  writeStatus(s, w);
}

}  // namespace kelloma
