#include "library/media_cache.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config_store.h"
#include "library/library_paths.h"
#include "library/media_tools.h"
#include "library/video_files.h"
#include "util/file_io.h"
#include "util/paths.h"

namespace kelloma {
namespace {

std::mutex metaSaveMu;
std::mutex stateSaveMu;

std::string metaPath(const Server& s) { return joinPath(s.dataDir, "meta.json"); }
std::string statePath(const Server& s) { return joinPath(s.dataDir, "state.json"); }

std::optional<VideoMeta> metaFromJSON(const json& j) {
  VideoMeta m;
  if (!j.is_object() || !readMember(j, "width", m.Width) || !readMember(j, "height", m.Height) ||
      !readMember(j, "durationSec", m.DurationSec) || !readMember(j, "size", m.Size) ||
      !readMember(j, "modUnix", m.ModUnix)) {
    return std::nullopt;
  }
  return m;
}

std::optional<VideoState> stateFromJSON(const json& j) {
  VideoState st;
  if (!j.is_object() || !readMember(j, "progressMs", st.ProgressMs) ||
      !readMember(j, "durationMs", st.DurationMs) || !readMember(j, "projection", st.Projection) ||
      !readMember(j, "updatedAt", st.UpdatedAt)) {
    return std::nullopt;
  }
  return st;
}

// Reads a file holding one object of key to record; nothing when any part does not parse.
template <typename Record, typename Decode>
std::optional<std::map<std::string, Record>> readCacheFile(const std::string& path, Decode decode) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto parsed = parseFirstJSONValue(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, Record> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto record = decode(it.value());
    if (!record) return std::nullopt;
    out.emplace(it.key(), std::move(*record));
  }
  return out;
}

// Width, height and duration from ffprobe's JSON; nothing without a video stream.
std::optional<VideoMeta> parseProbeReply(const std::string& out) {
  auto parsed = parseFirstJSONValue(out);
  if (!parsed) return std::nullopt;
  const json* streams = findMember(*parsed, "streams");
  if (streams == nullptr || !streams->is_array() || streams->empty()) return std::nullopt;
  VideoMeta m;
  if (!readMember((*streams)[0], "width", m.Width) ||
      !readMember((*streams)[0], "height", m.Height)) {
    return std::nullopt;
  }
  std::string duration;
  if (const json* format = findMember(*parsed, "format"); format != nullptr) {
    (void)readMember(*format, "duration", duration);
  }
  char* end = nullptr;
  double seconds = std::strtod(duration.c_str(), &end);
  m.DurationSec = (end != duration.c_str() && *end == '\0') ? seconds : 0;
  return m;
}

std::optional<VideoMeta> cachedValid(const Server& s, const std::string& key,
                                     const FileInfo& info) {
  std::shared_lock lock(s.metaMu);
  auto it = s.meta.find(key);
  if (it != s.meta.end() && metaValidFor(it->second, info)) return it->second;
  return std::nullopt;
}

}  // namespace

ordered_json toJSON(const VideoMeta& m) {
  return ordered_json{{"width", m.Width},
                      {"height", m.Height},
                      {"durationSec", m.DurationSec},
                      {"size", m.Size},
                      {"modUnix", m.ModUnix}};
}

ordered_json toJSON(const VideoState& st) {
  ordered_json j{{"progressMs", st.ProgressMs}, {"durationMs", st.DurationMs}};
  if (!st.Projection.empty()) j["projection"] = st.Projection;
  j["updatedAt"] = st.UpdatedAt;
  return j;
}

void loadCaches(Server& s) {
  auto meta = readCacheFile<VideoMeta>(metaPath(s), metaFromJSON);
  auto state = readCacheFile<VideoState>(statePath(s), stateFromJSON);
  if (meta) {
    std::unique_lock lock(s.metaMu);
    s.meta = std::move(*meta);
  }
  if (state) {
    std::unique_lock lock(s.stateMu);
    s.state = std::move(*state);
  }
}

// The copy is taken inside the save lock: copied before it, an older copy could be written after a
// newer one, and the file would lose a change whose save had already returned.
void saveMeta(Server& s) {
  std::lock_guard save(metaSaveMu);
  ordered_json all = ordered_json::object();
  {
    std::shared_lock lock(s.metaMu);
    for (const auto& [key, m] : s.meta) all[key] = toJSON(m);  // std::map: ascending keys
  }
  (void)writeFileAtomic(metaPath(s), encodeJSON(all), 0644);
}

void saveState(Server& s) {
  std::lock_guard save(stateSaveMu);
  ordered_json all = ordered_json::object();
  {
    std::shared_lock lock(s.stateMu);
    for (const auto& [key, st] : s.state) all[key] = toJSON(st);
  }
  (void)writeFileAtomic(statePath(s), encodeJSON(all, 2), 0644);
}

bool metaValidFor(const VideoMeta& m, const FileInfo& info) {
  return m.Size == info.Size && m.ModUnix == info.ModUnix;
}

std::optional<VideoMeta> probeMetaSync(Server& s, const std::string& key, const std::string& path,
                                       const FileInfo& info, FailedProbe failed) {
  auto failedBefore = [&] {
    return failed == FailedProbe::PassOver &&
           s.probeActive.failedBefore(key, info.Size, info.ModUnix);
  };
  if (auto m = cachedValid(s, key, info)) return m;
  if (s.ffprobe.empty() || failedBefore()) return std::nullopt;
  s.probeSem.acquire();
  struct Release {
    Server& s;
    ~Release() { s.probeSem.release(); }
  } release{s};
  // Probed, or failed, while this call waited.
  if (auto m = cachedValid(s, key, info)) return m;
  if (failedBefore()) return std::nullopt;
  auto out = runMetadataProbe(s.ffprobe, path, kProbeDeadline);
  auto m = out ? parseProbeReply(*out) : std::nullopt;
  if (!m) {
    s.probeActive.rememberFailure(key, info.Size, info.ModUnix);
    return std::nullopt;
  }
  s.probeActive.forgetFailure(key);
  m->Size = info.Size;
  m->ModUnix = info.ModUnix;
  {
    std::unique_lock lock(s.metaMu);
    s.meta[key] = *m;
  }
  saveMeta(s);
  return m;
}

std::optional<VideoMeta> getOrProbeMeta(Server& s, const std::string& key, const std::string& path,
                                        const FileInfo& info) {
  if (auto m = cachedValid(s, key, info)) return m;
  if (!s.ffprobe.empty() && !s.probeActive.failedBefore(key, info.Size, info.ModUnix)) {
    // Refused when pending, or when the queue is full: a later listing asks again.
    (void)s.probeActive.add(key, [&s, key, path, info] {
      (void)probeMetaSync(s, key, path, info, FailedProbe::PassOver);
    });
  }
  return std::nullopt;
}

void prewarmRoots(Server& s) {
  if (s.ffprobe.empty()) return;
  for (const auto& root : snapshotRoots(s)) {
    walkLibrary(root.Dir, "", [&](const WalkFolder& folder) {
      for (const auto& item : folder.Items) {
        if (item.IsDir || !item.Info || !isVideoFile(item.Name)) continue;
        std::string key = stateKey(root.ID, childRel(folder.Rel, item.Name));
        // A key pending in the background queue is probed there.
        if (!s.probeActive.claim(key)) continue;
        (void)probeMetaSync(s, key, childPath(folder.Abs, item.Name), *item.Info,
                            FailedProbe::PassOver);
        s.probeActive.release(key);
      }
      return true;
    });
  }
}

void startPrewarm(Server& s) {
  try {
    std::thread([&s] { prewarmRoots(s); }).detach();
  } catch (const std::system_error&) {
    // Out of threads for now: the cache fills from listings, and a rescan tries again.
  }
}

VideoState getVideoState(const Server& s, const std::string& key) {
  std::shared_lock lock(s.stateMu);
  auto it = s.state.find(key);
  return it == s.state.end() ? VideoState{} : it->second;
}

}  // namespace kelloma
