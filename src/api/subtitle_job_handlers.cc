/*
 * Starts, reports and cancels the one foreground job held by the server. Generation passes through
 * three gates in order, body shape, path, then the job's own start, and the first to fail writes
 * the reply and ends the request.
 */
#include "api/subtitle_job_handlers.h"

#include <optional>

#include "api/request_helpers.h"
#include "http/reply.h"
#include "subtitles/foreground_job.h"
#include "util/json.h"

namespace kelloma {

void handleSubsGenerate(Server& s, const Request& req, Response& w) {
  auto body = bodyObject(req);
  std::string root, path, lang;
  int64_t partIndex = 0, startAtMs = 0;
  // Optional, so that a request making no choice can be told from an explicit false.
  std::optional<bool> translate;
  if (!body || !readMember(*body, "root", root) || !readMember(*body, "path", path) ||
      !readMember(*body, "partIndex", partIndex) || !readMember(*body, "startAtMs", startAtMs) ||
      !readMember(*body, "lang", lang) || !readMember(*body, "translate", translate)) {
    writeError(w, 400, "invalid json");
    return;
  }
  // On failure resolveOrRefuse has already answered, so the handler returns without writing a
  // second reply.
  auto resolved = resolveOrRefuse(s.config, root, path, w);
  if (!resolved) return;
  auto job = s.job.start(root, path, resolved->abs, partIndex, startAtMs, lang, translate);
  if (!job) {
    writeError(w, 400, job.error().message());
    return;
  }
  writeJSON(w, ordered_json{{"job", toJSON(*job)}});
}

void handleSubsJob(Server& s, const Request& req, Response& w) {
  if (req.method == "DELETE") {
    s.job.cancel();
    writeJSON(w, json{{"ok", true}});
    return;
  }
  setNoStore(w);
  writeJSON(w, ordered_json{{"job", toJSON(s.job.snapshot())}});
}

}  // namespace kelloma
