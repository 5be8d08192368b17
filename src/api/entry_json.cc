/*
 * Writes entries straight into a JSONWriter, without building a JSON tree first, so a long listing
 * can be produced entry by entry. Members that are zero, empty or false are mostly left out, and a
 * reader has to take a missing one as that value.
 */
#include "api/entry_json.h"

#include "http/url_encoding.h"

namespace kelloma {
namespace {

// "?path=…&root=…", form-encoded, for "/api/thumb" and "/api/media":
// "?path=Trip%2Fpart+1.mkv&root=movies".
std::string videoQuery(const std::string& rootId, const std::string& rel) {
  // Both values are escaped, or an ampersand in a file name would end the path early.
  return "?path=" + queryEscape(rel) + "&root=" + queryEscape(rootId);
}

}  // namespace

void writeEntryJSON(JSONWriter& out, const Entry& e) {
  out.beginObject();
  if (!e.RootID.empty()) out.member("rootId", e.RootID);
  out.member("name", e.Name);
  out.member("relPath", e.RelPath);
  // From here to mtime the members are written even when zero or false.
  out.member("isDir", e.IsDir);
  out.member("size", e.Size);
  out.member("mtime", e.Mtime);
  if (e.Width != 0) out.member("width", e.Width);
  if (e.Height != 0) out.member("height", e.Height);
  if (e.DurationSec != 0) out.member("durationSec", e.DurationSec);
  if (!e.Projection.empty()) out.member("projection", e.Projection);
  if (e.ProgressMs != 0) out.member("progressMs", e.ProgressMs);
  if (!e.IsDir) {
    // Escaped once for both addresses: a whole-library listing writes a hundred thousand.
    const std::string query = videoQuery(e.RootID, e.RelPath);
    out.member("thumbUrl", "/api/thumb" + query);
    out.member("mediaUrl", "/api/media" + query);
  }
  if (e.Parts != 0) out.member("parts", e.Parts);
  if (e.VideoCount != 0) out.member("videoCount", e.VideoCount);
  if (e.HasSub) out.member("hasSub", true);
  if (!e.PartPaths.empty()) {
    out.member("partPaths", e.PartPaths);
    std::vector<std::string> urls;
    urls.reserve(e.PartPaths.size());
    // Same order as partPaths, so index i names the same part in both: "a/p1.mkv" in root "r1"
    // gives "/api/media?path=a%2Fp1.mkv&root=r1".
    for (const auto& part : e.PartPaths) urls.push_back("/api/media" + videoQuery(e.RootID, part));
    out.member("partMediaUrls", urls);
  }
  if (!e.PartDurations.empty()) out.member("partDurations", e.PartDurations);
  out.endObject();
}

void writeEntriesJSON(JSONWriter& out, const std::vector<Entry>& entries) {
  out.beginArray();
  for (const auto& e : entries) writeEntryJSON(out, e);
  out.endArray();
}

}  // namespace kelloma
