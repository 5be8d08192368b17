/*
 * Checks and tidies network sources, gives them ids, and adds them to or removes them from the
 * store. Adding normalises the input before any lock is taken, then picks the id and appends under
 * rootsMu_, and saves once the lock is released. Removing follows the same order and also drops
 * the source's unreadable secrets. Nothing here contacts the source itself.
 */
#include "config/network_sources.h"

#include <chrono>

#include <fmt/format.h>

#include "config/config_store.h"
#include "util/mutex.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Strips both kinds of slash from the ends only: "/media/films/" becomes "media/films", and "//"
// becomes empty.
std::string trimSlashes(std::string_view text) {
  auto isSlash = [](char c) { return c == '/' || c == '\\'; };
  while (!text.empty() && isSlash(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSlash(text.back())) text.remove_suffix(1);
  return std::string(text);
}

int64_t nowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string networkSourceKindName(const std::string& kind) {
  std::string text = kind;
  // Changes ASCII letters only, which is enough for the accepted kinds.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Result<NetworkSource> normalizeNetworkSource(const NetworkSource& in) {
  NetworkSource out = in;
  out.ID.clear();
  // Folded before the comparison, so " SMB " is accepted and stored as "smb".
  out.Kind = foldCase(trimUnicodeSpace(in.Kind));
  if (out.Kind != "smb" && out.Kind != "webdav" && out.Kind != "jellyfin" && out.Kind != "emby") {
    return Error(fmt::format("unsupported protocol: {}", out.Kind));
  }
  out.Host = trimUnicodeSpace(in.Host);
  if (out.Host.empty()) return Error("host or URL is required");
  out.Share = trimSlashes(trimUnicodeSpace(in.Share));
  out.Path = trimSlashes(trimUnicodeSpace(in.Path));
  out.Label = trimUnicodeSpace(in.Label);
  if (out.Label.empty()) {
    // Host "nas" with share "films" gives "nas/films" for smb; a webdav source on it gives "WEBDAV
    // · nas".
    out.Label = out.Kind == "smb" && !out.Share.empty()
                    ? out.Host + "/" + out.Share
                    : networkSourceKindName(out.Kind) + " · " + out.Host;
  }
  return out;
}

std::string networkSourceID(const std::string& kind, int64_t nowNanos,
                            const std::vector<NetworkSource>& existing) {
  auto taken = [&](const std::string& id) {
    for (const auto& n : existing) {
      if (n.ID == id) return true;
    }
    return false;
  };
  // Two sources with one id would make removing one of them remove the other.
  int64_t n = nowNanos % 1000000;
  // A clock value ending in 901234 gives "net_smb_901234"; if that is taken, 901235 is tried, and
  // 999999 wraps round to 0.
  for (int tries = 0; tries < 1000000; ++tries, n = (n + 1) % 1000000) {
    std::string id = fmt::format("net_{}_{}", kind, n);
    if (!taken(id)) return id;
  }
  // Reached only when all million short numbers are taken for this kind; the full clock value is
  // used instead.
  return fmt::format("net_{}_{}", kind, nowNanos);
}

Result<NetworkSource> ConfigStore::addNetworkSource(const NetworkSource& in) {
  auto source = normalizeNetworkSource(in);
  if (!source) return source.error();
  {
    // The id choice and the insertion share one lock, so two simultaneous additions cannot pick
    // the same id.
    WriterLock lock(rootsMu_);
    source->ID = networkSourceID(source->Kind, nowNanos(), netSources_);
    netSources_.push_back(*source);
  }
  save();
  return source;
}

std::optional<NetworkSource> ConfigStore::removeNetworkSource(const std::string& id) {
  NetworkSource removed;
  {
    WriterLock lock(rootsMu_);
    auto it = netSources_.begin();
    while (it != netSources_.end() && it->ID != id) ++it;
    if (it == netSources_.end()) return std::nullopt;
    // Copied first, because erasing destroys the element.
    removed = *it;
    netSources_.erase(it);
    for (const char* member : {"password", "apiKey"}) {
      // Left behind, the stored text would be written into a later source that drew the same id
      // and had an empty secret.
      unreadableSecrets_.erase(secretSlot(id, member));
    }
  }
  save();
  return removed;
}

}  // namespace kelloma
