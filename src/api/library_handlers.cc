/*
 * Serves listings, files, thumbnails and playback positions from the configured roots. A request
 * that names a place goes through resolveOrRefuse first; when that returns nothing the error is
 * already written and the handler just returns. Listings gather their entries completely, using a
 * ServerListing that lives for one request, and hand them to a reply that turns them into text
 * piece by piece. Media and thumbnails both end in serveFile.
 */
#include "api/library_handlers.h"

#include <memory>
#include <optional>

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
#include "platform/process_memory.h"
#include "subtitles/sub_cache.h"
#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// Whether a reply's memory goes back to the system once it is sent.
enum class AfterReply { Keep, Release };

// {"entries": [...]} followed by the given text members, sent while it is written: the flat list
// of a large library is tens of megabytes of text. A listing of a whole tree releases what it
// held afterwards, or the resident size would stay at its peak.
void writeEntriesReply(Response& w, std::vector<Entry> entries,
                       std::vector<std::pair<std::string, std::string>> members = {},
                       AfterReply after = AfterReply::Keep) {
  // State that lasts from one call of the stream's callback to the next. It is shared with the
  // callback because it has to outlive the handler, and it owns the entries for the same reason.
  struct Reply {
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> members;
    AfterReply after;
    size_t next = 0;
    std::optional<JSONWriter> out;  // over the text the stream hands in, the same every time
  };
  auto reply = std::make_shared<Reply>(Reply{std::move(entries), std::move(members), after, 0, {}});
  writeJSONStream(w, [reply](std::string& text) {
    constexpr size_t kPieceSize = 64 << 10;
    // The writer can only be made on the first call, when the text it writes to is known; later
    // calls go on inside the open array.
    if (!reply->out) {
      reply->out.emplace(text);
      reply->out->beginObject();
      reply->out->key("entries");
      reply->out->beginArray();
    }
    // The size is tested before each entry, so a piece exceeds 64 KiB by at most the last entry
    // written.
    while (reply->next < reply->entries.size() && text.size() < kPieceSize)
      writeEntryJSON(*reply->out, reply->entries[reply->next++]);
    // True asks for another call. When the last entry also fills the piece, the object is still
    // closed in this call; an empty list gets here at once and gives "entries": [].
    if (reply->next < reply->entries.size()) return true;
    reply->out->endArray();
    for (const auto& [name, value] : reply->members) reply->out->member(name, value);
    reply->out->endObject();
    text += '\n';
    // Must come before the release below: memory the entries still hold cannot go back to the
    // system.
    reply->entries = {};
    if (reply->after == AfterReply::Release) releaseFreedMemory();
    return false;
  });
}

// The reply of a listing; flat ones walk whole trees.
void writeListReply(Response& w, std::vector<Entry> entries, std::string mode, std::string path,
                    std::string root) {
  // Read before mode is moved into the member list below.
  const AfterReply after = mode == "flat" ? AfterReply::Release : AfterReply::Keep;
  writeEntriesReply(
      w, std::move(entries),
      {{"mode", std::move(mode)}, {"path", std::move(path)}, {"root", std::move(root)}}, after);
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
  // Asked of the opened file, not of the path, so that size and time belong to the file whose
  // bytes are sent.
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
  // A copy's context would still point at the subs of the original.
  ServerListing(const ServerListing&) = delete;
  ServerListing& operator=(const ServerListing&) = delete;

  // Declared before context, which takes its address; members are built in this order and
  // destroyed in reverse.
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

// Root "all" overrides mode and ignores path: the reply is always flat. Otherwise mode "flat"
// walks the tree below the path, and any other mode, a missing one included, lists the single
// folder.
void handleList(Server& s, const Request& req, Response& w) {
  std::string root = req.queryValue("root");
  std::string mode = req.queryValue("mode");
  const ServerListing listing(s);
  if (root.empty()) {
    auto roots = s.config.snapshotRoots();
    // Without any root the id stays empty and resolveOrRefuse decides the answer.
    if (!roots.empty()) root = roots.front().ID;
  }
  if (root == "all") {
    std::vector<Entry> entries;
    for (const auto& r : s.config.snapshotRoots())
      collectFlatVideos(listing.context, r.ID, "", r.Dir, entries);
    // Sorted once after all roots are collected, so that their videos mix by age instead of
    // standing root by root.
    sortNewestFirst(entries);
    writeListReply(w, std::move(entries), "flat", "", "all");
    return;
  }
  auto resolved = resolveOrRefuse(s.config, root, req.queryValue("path"), w);
  if (!resolved) return;
  if (mode == "flat") {
    std::vector<Entry> entries;
    collectFlatVideos(listing.context, root, resolved->rel, resolved->abs, entries);
    sortNewestFirst(entries);
    writeListReply(w, std::move(entries), "flat", resolved->rel, root);
    return;
  }
  auto entries = listFolder(listing.context, root, resolved->rel, resolved->abs);
  if (!entries) {
    writeError(w, 404, entries.error().message());
    return;
  }
  writeListReply(w, std::move(*entries), "folder", resolved->rel, root);
}

void handleMedia(Server& s, const Request& req, Response& w) {
  auto resolved = resolveOrRefuse(s.config, req.queryValue("root"), req.queryValue("path"), w);
  if (!resolved) return;
  serveFile(req, w, resolved->abs, 404, "not found", "not a file");
}

void handleProgress(Server& s, const Request& req, Response& w) {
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
  // Checked before the path is resolved, so a refused update never touches the store.
  if (auto refused = progressPostError(path, update)) {
    writeError(w, 400, *refused);
    return;
  }
  auto resolved = resolveOrRefuse(s.config, root, path, w);
  if (!resolved) return;
  // The key uses the resolved path, not the posted text; handleThumb builds its key the same way.
  recordProgress(s.config, s.media, stateKey(root, resolved->rel), update,
                 unixSeconds(std::chrono::system_clock::now()));
  writeJSON(w, json{{"ok", true}});
}

void handleRecent(Server& s, const Request& req, Response& w) {
  int limit = queryInt(req, "limit").value_or(0);
  // Out of range means the default, not the nearest bound: 30 stays 30, but 31, 0 and a missing
  // limit all give 3.
  if (limit < 1 || limit > 30) limit = 3;
  // The temporary ServerListing lives to the end of this statement, long enough for recentEntries
  // to use its context.
  writeEntriesReply(w, recentEntries(s.config, ServerListing(s).context, limit));
}

void handleThumb(Server& s, const Request& req, Response& w) {
  auto resolved = resolveOrRefuse(s.config, req.queryValue("root"), req.queryValue("path"), w);
  if (!resolved) return;
  auto info = readFileInfo(resolved->abs);
  if (!info || info->IsDir) {
    writeError(w, 404, "not found");
    return;
  }
  // A client that hangs up signals the work to stop, since nobody waits for the picture.
  auto thumb = s.thumbs.ensure(stateKey(req.queryValue("root"), resolved->rel), resolved->abs,
                               *info, req.stopOnHangup());
  if (!thumb) {
    writeError(w, 404, thumb.error().message());
    return;
  }
  // One day in seconds. Set only here, so the refusals above carry no such cache time.
  w.setHeader("Cache-Control", "public, max-age=86400");
  w.setHeader("Content-Type", "image/jpeg");
  serveFile(req, w, *thumb, 404, "not found", "not found");
}

}  // namespace kelloma
