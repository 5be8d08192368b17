#include "api/library_handlers.h"

#include "api/entry_json.h"
#include "api/listing_subtitles.h"
#include "api/request_helpers.h"
#include "config/config_store.h"
#include "http/reply.h"
#include "http/serve_content.h"
#include "library/library_paths.h"
#include "library/listing.h"
#include "library/playback.h"
#include "library/thumbnails.h"
#include "subtitles/sub_cache.h"
#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// {"entries": [...]} followed by the given text members.
void writeEntriesReply(
    Response& w, const std::vector<Entry>& entries,
    std::initializer_list<std::pair<std::string_view, std::string_view>> members = {}) {
  std::string text;
  text.reserve(512 * entries.size() + 128);  // a listed video takes about 450 bytes
  JSONWriter out(text);
  out.beginObject();
  out.key("entries");
  writeEntriesJSON(out, entries);
  for (const auto& [name, value] : members) out.member(name, value);
  out.endObject();
  writeJSONText(w, std::move(text));
}

void writeListReply(Response& w, const std::vector<Entry>& entries, const std::string& mode,
                    const std::string& path, const std::string& root) {
  writeEntriesReply(w, entries, {{"mode", mode}, {"path", path}, {"root", root}});
}

// Serves the file at path under its own name; the caller has set any headers it wants kept.
void serveFile(const Request& req, Response& w, const std::string& path, int notFoundStatus,
               const char* notFoundText, const char* notAFileText) {
  auto opened = ReadOnlyFile::open(path);
  if (!opened) {
    writeError(w, notFoundStatus, notFoundText);
    return;
  }
  auto file = std::make_shared<ReadOnlyFile>(std::move(*opened));
  auto info = file->info();
  if (!info || info->IsDir) {
    writeError(w, 400, notAFileText);
    return;
  }
  serveContent(req, w, std::move(file), info->Size, info->ModUnix, baseName(path));
}

// One listing's view of this server, with the subtitle cache's folder list read once.
struct ServerListing {
  explicit ServerListing(Server& s)
      : subs(subsCacheRoot(s.config.dataDir())), context{s.media, &subs, &s.index} {}
  ServerListing(const ServerListing&) = delete;
  ServerListing& operator=(const ServerListing&) = delete;

  CachedSubtitleLookup subs;
  ListingContext context;
};

}  // namespace

void handlePing(Server& s, const Request&, Response& w) {
  ordered_json roots = ordered_json::array();
  for (const auto& r : s.config.snapshotRoots()) {
    roots.push_back(ordered_json{
        {"id", r.ID}, {"label", r.Label}, {"videoCount", countRootVideos(&s.index, r)}});
  }
  writeJSON(w, json{{"name", s.config.hostName()}, {"ok", true}, {"roots", roots}});
}

void handleList(Server& s, const Request& req, Response& w) {
  std::string root = req.queryValue("root");
  std::string mode = req.queryValue("mode");
  const ServerListing listing(s);
  if (root.empty()) {
    auto roots = s.config.snapshotRoots();
    if (!roots.empty()) root = roots.front().ID;
  }
  if (root == "all") {
    std::vector<Entry> entries;
    for (const auto& r : s.config.snapshotRoots())
      collectFlatVideos(listing.context, r.ID, "", r.Dir, entries);
    sortNewestFirst(entries);
    writeListReply(w, entries, "flat", "", "all");
    return;
  }
  auto resolved = resolvePath(s.config, root, req.queryValue("path"));
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return;
  }
  if (mode == "flat") {
    std::vector<Entry> entries;
    collectFlatVideos(listing.context, root, resolved->rel, resolved->abs, entries);
    sortNewestFirst(entries);
    writeListReply(w, entries, "flat", resolved->rel, root);
    return;
  }
  auto entries = listFolder(listing.context, root, resolved->rel, resolved->abs);
  if (!entries) {
    writeError(w, 404, entries.error().message());
    return;
  }
  writeListReply(w, *entries, "folder", resolved->rel, root);
}

void handleMedia(Server& s, const Request& req, Response& w) {
  auto resolved = resolvePath(s.config, req.queryValue("root"), req.queryValue("path"));
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return;
  }
  serveFile(req, w, resolved->abs, 404, "not found", "not a file");
}

void handleProgress(Server& s, const Request& req, Response& w) {
  if (!requirePost(req, w)) return;
  auto body = bodyObject(req);
  if (!body) {
    writeError(w, 400, body.error().message());
    return;
  }
  std::string root, path;
  ProgressUpdate update;
  if (!readMember(*body, "root", root) || !readMember(*body, "path", path) ||
      !readMember(*body, "progressMs", update.ProgressMs) ||
      !readMember(*body, "durationMs", update.DurationMs) ||
      !readMember(*body, "projection", update.Projection)) {
    writeError(w, 400, "invalid json");
    return;
  }
  if (auto refused = progressPostError(path, update)) {
    writeError(w, 400, *refused);
    return;
  }
  auto resolved = resolvePath(s.config, root, path);
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return;
  }
  recordProgress(s.config, s.media, stateKey(root, resolved->rel), update,
                 unixSeconds(std::chrono::system_clock::now()));
  writeJSON(w, json{{"ok", true}});
}

void handleRecent(Server& s, const Request& req, Response& w) {
  int limit = queryInt(req, "limit").value_or(0);
  if (limit < 1 || limit > 30) limit = 3;
  writeEntriesReply(w, recentEntries(s.config, ServerListing(s).context, limit));
}

void handleThumb(Server& s, const Request& req, Response& w) {
  auto resolved = resolvePath(s.config, req.queryValue("root"), req.queryValue("path"));
  if (!resolved) {
    writeError(w, 400, resolved.error().message());
    return;
  }
  auto info = readFileInfo(resolved->abs);
  if (!info || info->IsDir) {
    writeError(w, 404, "not found");
    return;
  }
  auto thumb = s.thumbs.ensure(stateKey(req.queryValue("root"), resolved->rel), resolved->abs,
                               *info, req.stop);
  if (!thumb) {
    writeError(w, 404, thumb.error().message());
    return;
  }
  w.setHeader("Cache-Control", "public, max-age=86400");
  w.setHeader("Content-Type", "image/jpeg");
  serveFile(req, w, *thumb, 404, "not found", "not found");
}

}  // namespace kelloma
