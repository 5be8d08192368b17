/*
 * Serves the dashboard's subtitle administration requests. The handlers that change something
 * share one path: refuse any method but POST with 405, parse the body, answer 400 on bad input,
 * hand the work to its owner held by Server, then reply through writeStatus. That status is built
 * after the change, so the client needs no second request to see the result. Each refusal returns
 * before writeStatus, which keeps it to one reply per request.
 */
#include "subtitles/engine_handlers.h"

#include <optional>

#include "app/activity_log.h"
#include "app/server.h"
#include "config/config_store.h"
#include "http/reply.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/engine_status.h"
#include "subtitles/subtitle_manager.h"
#include "util/json.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

bool requirePost(const Request& req, Response& w) {
  if (req.method == "POST") return true;
  writeError(w, 405, "POST required");
  return false;
}

// The body's first JSON value when it is an object.
std::optional<json> bodyObject(const Request& req) {
  Result<json> v = parseFirstJSONValue(req.body);
  // An array, string or number parses as JSON but is refused here too, so callers may look up
  // members without checking the type.
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v).value();
}

void writeStatus(Server& s, Response& w) {
  writeJSON(w, toJSON(buildSubtitleStatus(*s.subs, *s.pregen)));
}

}  // namespace

void handleAdminSubsStatus(Server& s, const Request&, Response& w) { writeStatus(s, w); }

void handleAdminSubsConfig(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  std::optional<json> body = bodyObject(req);
  if (!body) return writeError(w, 400, "invalid json");
  Result<SubtitleConfig> cfg = subtitleConfigFromJSON(*body);
  if (!cfg.ok()) return writeError(w, 400, "invalid json");
  updateSubtitleConfig(s, *cfg);
  addLog(s, "已更新 AI 字幕引擎配置");
  writeStatus(s, w);
}

void handleAdminSubsDownload(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  std::optional<json> body = bodyObject(req);
  std::string assetId;
  // The empty test comes first because the body is dereferenced right after it.
  if (!body || !readMember(*body, "assetId", assetId)) return writeError(w, 400, "invalid json");
  if (Status st = s.subs->startAssetDownload(assetId); !st.ok())
    return writeError(w, 400, st.error().message());
  writeStatus(s, w);
}

void handleAdminSubsPregen(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  std::optional<json> body = bodyObject(req);
  std::string action, rootId;
  if (!body || !readMember(*body, "action", action) || !readMember(*body, "rootId", rootId))
    return writeError(w, 400, "invalid json");
  // Trimmed and case-folded, so " Start " selects the same branch as "start"; names compared below
  // must therefore be lower case.
  action = foldCase(trimUnicodeSpace(action));
  PregenScheduler& p = *s.pregen;
  if (action == "scan") {
    p.refreshPregenStats(true);
  } else if (action == "start") {
    auto [state, st] = p.startPregen(std::string(trimUnicodeSpace(rootId)), false);
    // The returned state is not used, since writeStatus below reads the scheduler afresh.
    if (!st.ok()) return writeError(w, 400, st.error().message());
  } else if (action == "pause") {
    p.pausePregen();
  } else if (action == "resume") {
    p.resumePregen();
  } else if (action == "cancel") {
    p.cancelPregen();
  } else {
    return writeError(w, 400, "unknown action");
  }
  writeStatus(s, w);
}

}  // namespace kelloma
