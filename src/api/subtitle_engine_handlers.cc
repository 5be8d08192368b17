/*
 * Turns dashboard requests into calls on the settings store, the component downloader and
 * pre-generation. A request that succeeds ends in writeStatus, so its reply shows the state after
 * the change; a refused one returns earlier with a 400 and no status.
 */
#include "api/subtitle_engine_handlers.h"

#include <optional>

#include "admin/activity_log.h"
#include "api/request_helpers.h"
#include "api/server.h"
#include "api/subtitle_status.h"
#include "config/config_store.h"
#include "config/subtitle_config.h"
#include "http/reply.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/engine_status.h"
#include "subtitles/whisper_cpp.h"
#include "util/json.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

void writeStatus(Server& s, Response& w) { writeJSON(w, toJSON(subtitleStatus(s))); }

}  // namespace

void handleAdminSubsStatus(Server& s, const Request&, Response& w) { writeStatus(s, w); }

void handleAdminSubsConfig(Server& s, const Request& req, Response& w) {
  Result<json> body = bodyObject(req);
  if (!body) return writeError(w, 400, "invalid json");
  Result<SubtitleConfig> cfg = subtitleConfigFromJSON(*body);
  // The check runs on a normalized copy, since normalizing may settle the engine and language that
  // count. It comes before the update, so a refused language leaves the stored settings and the
  // log untouched.
  if (!cfg.ok()) return writeError(w, 400, "invalid json");
  // The recognizer would take an unknown language and quietly write nothing; say so here instead.
  if (SubtitleConfig effective = normalizeSubtitleConfig(*cfg);
      effective.ASREngine == "whisper_cpp") {
    if (auto refusal = whisperLanguageRefusal(effective.SourceLang)) {
      return writeError(w, 400, *refusal);
    }
  }
  // Stores the settings as parsed, not the normalized copy used for the check.
  s.config.updateSubtitleConfig(*cfg);
  s.log.add("已更新 AI 字幕引擎配置");
  writeStatus(s, w);
}

void handleAdminSubsDownload(Server& s, const Request& req, Response& w) {
  Result<json> body = bodyObject(req);
  std::string assetId;
  // The body is tested first because reading a member dereferences it.
  if (!body || !readMember(*body, "assetId", assetId)) return writeError(w, 400, "invalid json");
  if (Status st = s.downloads.start(assetId); !st.ok())
    return writeError(w, 400, st.error().message());
  writeStatus(s, w);
}

void handleAdminSubsPregen(Server& s, const Request& req, Response& w) {
  Result<json> body = bodyObject(req);
  std::string action, rootId;
  if (!body || !readMember(*body, "action", action) || !readMember(*body, "rootId", rootId))
    return writeError(w, 400, "invalid json");
  // " Scan " becomes "scan". The root id below is trimmed too but keeps its letter case.
  action = foldCase(trimUnicodeSpace(action));
  PregenScheduler& p = s.pregen;
  if (action == "scan") {
    p.refreshStats(true);
  } else if (action == "start") {
    // Only a start can be refused here; the other actions report no error and go straight to the
    // status reply.
    auto [state, st] = p.start(std::string(trimUnicodeSpace(rootId)), false);
    if (!st.ok()) return writeError(w, 400, st.error().message());
  } else if (action == "pause") {
    p.pause();
  } else if (action == "resume") {
    p.resume();
  } else if (action == "cancel") {
    p.cancel();
  } else {
    return writeError(w, 400, "unknown action");
  }
  writeStatus(s, w);
}

}  // namespace kelloma
