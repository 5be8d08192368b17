#include "api/subtitle_track_handlers.h"

#include "api/request_helpers.h"
#include "api/server.h"
#include "config/config_store.h"
#include "http/reply.h"
#include "library/library_paths.h"
#include "subtitles/sub_cache.h"
#include "subtitles/sub_job_state.h"
#include "subtitles/sub_tracks.h"
#include "subtitles/subtitle_formats.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// The video named by "root" and "path", or nothing once the refusal is answered. The root itself
// is no video: its "folder" would be the one that holds the root, outside the library.
std::optional<ResolvedPath> resolveVideo(const Server& s, const Request& req, Response& w) {
  auto video = resolveOrRefuse(s.config, req.queryValue("root"), req.queryValue("path"), w);
  if (video && video->rel.empty()) {
    writeError(w, 400, "invalid path");
    return std::nullopt;
  }
  return video;
}

// Loads the track named by the query, answering the error itself; nothing when it did.
std::optional<LoadedCues> loadRequestedCues(const Server& s, const Request& req, Response& w,
                                            std::string& videoPath) {
  auto video = resolveVideo(s, req, w);
  if (!video) return std::nullopt;
  auto loaded =
      loadCuesForPart(subsCacheRoot(s.config.dataDir()), video->abs, req.queryValue("track"));
  if (!loaded) {
    writeError(w, 404, loaded.error().message());
    return std::nullopt;
  }
  videoPath = video->abs;
  return std::move(*loaded);
}

// A file name fit for a quoted header parameter: quotes, backslashes and control characters
// (a line break would end the header) become "_".
std::string headerSafeFileName(std::string name) {
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') c = '_';
  }
  return name;
}

}  // namespace

void handleSubsList(Server& s, const Request& req, Response& w) {
  auto video = resolveVideo(s, req, w);
  if (!video) return;
  auto tracks = listTracksForPart(subsCacheRoot(s.config.dataDir()), video->abs,
                                  queryInt(req, "part").value_or(0));
  SubJobState job = s.job.snapshot();
  bool aiReady = s.engines.speechEngineUsable(s.config.subtitleConfig());
  writeJSON(
      w, ordered_json{{"tracks", toJSONList(tracks)}, {"job", toJSON(job)}, {"aiReady", aiReady}});
}

void handleSubsCues(Server& s, const Request& req, Response& w) {
  std::string videoPath;
  auto loaded = loadRequestedCues(s, req, w, videoPath);
  if (!loaded) return;
  writeJSON(w, ordered_json{{"track", req.queryValue("track")},
                            {"rev", loaded->Rev},
                            {"complete", loaded->Complete},
                            {"cues", toJSON(loaded->Cues)}});
}

void handleAdminSubsExport(Server& s, const Request& req, Response& w) {
  std::string videoPath;
  auto loaded = loadRequestedCues(s, req, w, videoPath);
  if (!loaded) return;
  w.status = 200;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader(
      "Content-Disposition",
      "attachment; filename=\"" + headerSafeFileName(stripPathExt(baseName(videoPath))) + ".srt\"");
  w.body = formatSRT(loaded->Cues);
}

}  // namespace kelloma
