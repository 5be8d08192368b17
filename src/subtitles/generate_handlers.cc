/*
 * Turns HTTP requests into calls on the generation job and answers with JSON. A start request
 * passes through the body check, path resolution and the job's own checks, and the first to fail
 * answers 400 with its text. The other handler cancels the job on DELETE and otherwise returns a
 * copy of its state.
 */
#include "subtitles/generate_handlers.h"

#include <optional>

#include "http/reply.h"
#include "library/library_paths.h"
#include "subtitles/generate_job.h"
#include "subtitles/subtitle_manager.h"
#include "util/json.h"

namespace kelloma {

void handleSubsGenerate(Server& s, const Request& req, Response& w) {
  if (req.method != "POST") {
    writeError(w, 405, "POST required");
    return;
  }
  auto body = parseFirstJSONValue(req.body);
  std::string root, path, lang;
  int64_t partIndex = 0, startAtMs = 0;
  // Left empty, it keeps the configured translation switch, so an explicit false differs from no
  // value.
  std::optional<bool> translate;
  if (!body || !body->is_object() || !readMember(*body, "root", root) ||
      !readMember(*body, "path", path) || !readMember(*body, "partIndex", partIndex) ||
      !readMember(*body, "startAtMs", startAtMs) || !readMember(*body, "lang", lang) ||
      !readMember(*body, "translate", translate)) {
    writeError(w, 400, "invalid json");
    return;
  }
  auto resolved = resolvePath(s, root, path);
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return;
  }
  auto job =
      startGenerateJob(*s.subs, root, path, resolved->abs, partIndex, startAtMs, lang, translate);
  if (!job) {
    writeError(w, 400, job.error().message());
    return;
  }
  writeJSON(w, ordered_json{{"job", toJSON(*job)}});
}

void handleSubsJob(Server& s, const Request& req, Response& w) {
  if (req.method == "DELETE") {
    // Answers ok even when no job is running, so a repeated cancel succeeds.
    cancelJob(*s.subs);
    writeJSON(w, json{{"ok", true}});
    return;
  }
  setNoStore(w);
  writeJSON(w, ordered_json{{"job", toJSON(snapshotJob(*s.subs))}});
}

}  // namespace kelloma
