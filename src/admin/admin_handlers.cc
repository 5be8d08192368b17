/*
 * Answers the dashboard page and the admin routes behind it. A handler that takes input first
 * settles the method, then decodes the JSON body or the id in the query, and replies with an error
 * as soon as one of these fails, before anything is changed. Changes to roots, network sources and
 * settings answer with a freshly built status record, so the page can redraw from that reply
 * without a second request. Browsing and opening a folder act on the machine the server runs on
 * and answer with small objects of their own.
 */
#include "admin/admin_handlers.h"

#include <optional>

#include "admin/admin_status.h"
#include "admin/dashboard_page.h"
#include "app/activity_log.h"
#include "config/config_store.h"
#include "config/network_sources.h"
#include "config/roots.h"
#include "http/reply.h"
#include "http/router.h"
#include "library/media_cache.h"
#include "platform/desktop.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

void writeStatus(Server& s, Response& w) { writeJSON(w, toJSON(buildAdminStatus(s))); }

// The body's first JSON value when it is an object.
std::optional<json> bodyObject(const Request& req) {
  auto parsed = parseFirstJSONValue(req.body);
  // An array, string or number is refused here, so callers may look up members without checking
  // the type again.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// On false the 405 reply is already written, and the caller must return without touching w.
bool requirePost(const Request& req, Response& w) {
  if (req.method == "POST") return true;
  writeError(w, 405, "POST required");
  return false;
}

// One member that readMember rejects drops the whole source. The ID is not read from the body and
// reaches addNetworkSource empty.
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

void handleDashboard(Server&, const Request& req, Response& w) {
  if (req.path != "/") {
    writeNotFoundPage(w);
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  setNoStore(w);
  w.body = std::string(kDashboardPage);
}

void handleNetworkSources(Server& s, const Request&, Response& w) {
  ordered_json list = ordered_json::array();
  // This overload of toJSON writes the stored password and API key, unlike the status record,
  // which only tells whether they exist.
  for (const auto& n : snapshotNetworkSources(s)) list.push_back(toJSON(n));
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
    auto added = addRootFolder(s, label, dir);
    if (!added) {
      writeError(w, 400, added.error().message());
      return;
    }
    writeStatus(s, w);
  } else if (req.method == "DELETE") {
    std::string id(trimUnicodeSpace(req.queryValue("id")));
    // An id of blanks alone trims to nothing and gets the same 404 as an unknown one, without a
    // call to removeRootFolder.
    if (id.empty() || !removeRootFolder(s, id)) {
      writeError(w, 404, "未找到该目录");
      return;
    }
    writeStatus(s, w);
  } else {
    writeError(w, 405, "method not allowed");
  }
}

void handleAdminNetworkSources(Server& s, const Request& req, Response& w) {
  if (req.method == "POST") {
    auto n = decodeNetworkSource(req);
    if (!n) {
      writeError(w, 400, "invalid json");
      return;
    }
    auto added = addNetworkSource(s, *n);
    if (!added) {
      writeError(w, 400, added.error().message());
      return;
    }
    writeStatus(s, w);
  } else if (req.method == "DELETE") {
    std::string id(trimUnicodeSpace(req.queryValue("id")));
    if (id.empty() || !removeNetworkSource(s, id)) {
      writeError(w, 404, "not found");
      return;
    }
    writeStatus(s, w);
  } else {
    writeError(w, 405, "method not allowed");
  }
}

void handleAdminSettings(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  auto j = bodyObject(req);
  std::string hostName;
  // Optional, so that absent differs from false: {"autostart":false} switches it off, while a body
  // without the member leaves the system setting alone.
  std::optional<bool> autostart;
  if (!j || !readMember(*j, "hostName", hostName) || !readMember(*j, "autostart", autostart)) {
    writeError(w, 400, "请求格式错误");
    return;
  }
  // A blank name, like an absent one, leaves the name alone.
  std::string name(trimUnicodeSpace(hostName));
  if (!name.empty()) {
    {
      // The inner block releases rootsMu before saveConfig and addLog run, so neither is called
      // with it held.
      std::unique_lock lock(s.rootsMu);
      s.hostName = name;
    }
    saveConfig(s);
    addLog(s, "已更新服务端名称为「" + name + "」");
  }
  if (autostart) {
    // A new name is stored by this point, and the 500 below does not take it back.
    if (auto st = setAutostartEnabled(*autostart); !st) {
      writeError(w, 500, "设置开机自启失败: " + st.error().message());
      return;
    }
    addLog(s, *autostart ? "已开启 Windows 开机自启" : "已关闭 Windows 开机自启");
  }
  writeStatus(s, w);
}

void handleAdminBrowse(Server&, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  auto picked = pickFolderDialog(req.stop);  // a page that went away no longer wants the answer
  if (!picked) {
    writeError(w, 500, picked.error().message());
    return;
  }
  writeJSON(w, json{{"path", *picked}});
}

void handleAdminOpenFolder(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  auto j = bodyObject(req);
  std::string id;
  if (!j || !readMember(*j, "id", id)) {
    writeError(w, 400, "bad request");
    return;
  }
  // The body names a root by id, never a path, so only the directory of a configured root can be
  // opened.
  auto root = getRoot(s, id);
  if (!root) {
    writeError(w, 404, "not found");
    return;
  }
  (void)openFolderInOS(root->Dir);  // the file manager reports its own failures
  writeJSON(w, json{{"ok", true}});
}

void handleAdminRescan(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  addLog(s, "手动触发媒体库元信息扫描");
  startPrewarm(s);
  writeStatus(s, w);
}

}  // namespace kelloma
