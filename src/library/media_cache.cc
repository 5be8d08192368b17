#include "library/media_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "library/library_paths.h"
#include "library/media_tools.h"
#include "library/video_files.h"
#include "platform/file_io.h"
#include "platform/process_memory.h"
#include "util/json_writer.h"
#include "util/outside_text.h"
#include "util/paths.h"
#include "util/process_log.h"

namespace kelloma {
namespace {

// meta.json is written at most once per pause, the pause being at least a second and as long as
// writing the file at this rate takes.
constexpr std::chrono::milliseconds kMetaSaveMinPause{1000};
constexpr size_t kMetaSaveBytesPerSecond = 128 * 1024;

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

// Reads a file holding one object of key to record. A record that does not decode is dropped
// alone; a file that does not parse is set aside, so the next save cannot overwrite what it held.
// A missing or unreadable file gives no records.
template <typename Record, typename Decode>
std::map<std::string, Record> readCacheFile(const std::string& path, Decode decode) {
  std::map<std::string, Record> out;
  auto text = readFile(path);
  if (!text) return out;
  std::string name = baseName(path);
  auto parsed = parseFirstJSONValue(*text);
  if (!parsed || !parsed->is_object()) {
    auto aside = keepBrokenFileAside(path);
    processLog(aside ? fmt::format("{} could not be parsed; kept as {}", name, *aside)
                     : fmt::format("{} could not be parsed and could not be kept aside ({})", name,
                                   aside.error().message()));
    return out;
  }
  size_t dropped = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto record = decode(it.value());
    if (!record) {
      ++dropped;
      continue;
    }
    out.emplace(it.key(), std::move(*record));
  }
  if (dropped > 0) {
    processLog(fmt::format("{}: {} of {} records could not be read and were dropped", name, dropped,
                           parsed->size()));
  }
  return out;
}

// Width, height and duration from ffprobe's JSON; nothing without a video stream.
std::optional<VideoMeta> parseProbeReply(const std::string& out) {
  auto parsed = parseOutsideJSON(out);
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

}  // namespace

ordered_json toJSON(const VideoState& st) {
  ordered_json j{{"progressMs", st.ProgressMs}, {"durationMs", st.DurationMs}};
  if (!st.Projection.empty()) j["projection"] = st.Projection;
  j["updatedAt"] = st.UpdatedAt;
  return j;
}

MediaCache::MediaCache(std::string dataDir, const MediaTools& tools, LibraryIndex* index)
    : dataDir_(std::move(dataDir)),
      tools_(tools),
      index_(index),
      metaSaver_([this] { return writeMeta(); }) {}

MediaCache::~MediaCache() = default;

void MediaCache::load() {
  auto loadedMeta = readCacheFile<VideoMeta>(joinPath(dataDir_, "meta.json"), metaFromJSON);
  auto loadedState = readCacheFile<VideoState>(joinPath(dataDir_, "state.json"), stateFromJSON);
  {
    WriterLock lock(metaMu_);
    meta_ = std::move(loadedMeta);
  }
  WriterLock lock(stateMu_);
  state_ = std::move(loadedState);
}

// Rewriting the whole file after every probe made a first scan of a large library quadratic in
// bytes written. Saves are merged instead, and the pause after a write grows with the file, so
// the bytes written per probe stay the same whatever the library's size; a crash loses only the
// last pause's probes, which the next start probes again.
void MediaCache::saveMeta() { metaSaver_.request(); }

void MediaCache::flushMeta() { metaSaver_.flush(); }

// Writes meta.json from the map and returns the pause before the next write. The text is built
// directly: the map is already in ascending key order, and an ordered document of tens of
// thousands of members would cost a search per member.
std::chrono::milliseconds MediaCache::writeMeta() {
  std::string text;
  {
    JSONWriter w(text);
    ReaderLock lock(metaMu_);
    w.beginObject();
    for (const auto& [key, m] : meta_) {
      w.key(key);
      w.beginObject();
      w.member("width", m.Width);
      w.member("height", m.Height);
      w.member("durationSec", m.DurationSec);
      w.member("size", m.Size);
      w.member("modUnix", m.ModUnix);
      w.endObject();
    }
    w.endObject();
  }
  (void)writeFileAtomic(joinPath(dataDir_, "meta.json"), text, 0644);
  auto pause = std::chrono::milliseconds(text.size() * 1000 / kMetaSaveBytesPerSecond);
  return std::max(kMetaSaveMinPause, pause);
}

// The copy is taken inside the save lock: copied before it, an older copy could be written after a
// newer one, and the file would lose a change whose save had already returned.
void MediaCache::saveState() {
  MutexLock save(stateSaveMu_);
  ordered_json all = ordered_json::object();
  {
    ReaderLock lock(stateMu_);
    // Appended without the search for an equal name that ordered_json does on every insert: the
    // map's keys are unique already, and that search made each save quadratic in the records.
    auto& members = all.get_ref<ordered_json::object_t&>();
    members.reserve(state_.size());
    for (const auto& [key, st] : state_) members.Container::emplace_back(key, toJSON(st));
  }
  (void)writeFileAtomic(joinPath(dataDir_, "state.json"), encodeJSON(all, 2), 0644);
}

bool metaValidFor(const VideoMeta& m, const FileInfo& info) {
  return m.Size == info.Size && m.ModUnix == info.ModUnix;
}

std::optional<VideoMeta> MediaCache::cachedValid(const std::string& key,
                                                 const FileInfo& info) const {
  ReaderLock lock(metaMu_);
  auto it = meta_.find(key);
  if (it != meta_.end() && metaValidFor(it->second, info)) return it->second;
  return std::nullopt;
}

std::optional<VideoMeta> MediaCache::cachedMeta(const std::string& key) const {
  ReaderLock lock(metaMu_);
  auto it = meta_.find(key);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

std::optional<VideoMeta> MediaCache::probeMetaSync(const std::string& key, const std::string& path,
                                                   const FileInfo& info, FailedProbe failed,
                                                   std::stop_token stop) {
  auto failedBefore = [&] {
    return failed == FailedProbe::PassOver &&
           probeActive_.failedBefore(key, info.Size, info.ModUnix);
  };
  if (auto m = cachedValid(key, info)) return m;
  if (tools_.ffprobe.empty() || failedBefore()) return std::nullopt;
  SemaphoreSlot slot(probeSem_, stop);
  if (!slot) return std::nullopt;
  // Probed, or failed, while this call waited.
  if (auto m = cachedValid(key, info)) return m;
  if (failedBefore()) return std::nullopt;
  // A folder's listing may carry the size and time a file had some while ago (NTFS updates them
  // lazily while another program writes it): the probe is recorded with what the file itself
  // says, so that a file still being copied is probed again once it has changed.
  const std::optional<FileInfo> now = readFileInfo(path);
  if (!now) return std::nullopt;
  if (auto m = cachedValid(key, *now)) return m;
  auto out = runMetadataProbe(tools_.ffprobe, path, kProbeDeadline, stop);
  if (stop.stop_requested()) return std::nullopt;  // cut short: says nothing about the file
  auto m = out ? parseProbeReply(*out) : std::nullopt;
  if (!m) {
    probeActive_.rememberFailure(key, now->Size, now->ModUnix);
    return std::nullopt;
  }
  probeActive_.forgetFailure(key);
  m->Size = now->Size;
  m->ModUnix = now->ModUnix;
  {
    WriterLock lock(metaMu_);
    meta_[key] = *m;
  }
  saveMeta();
  return m;
}

std::optional<VideoMeta> MediaCache::getOrProbeMeta(const std::string& key, const std::string& path,
                                                    const FileInfo& info) {
  if (auto m = cachedValid(key, info)) return m;
  if (!tools_.ffprobe.empty() && !probeActive_.failedBefore(key, info.Size, info.ModUnix)) {
    // Refused when pending, or when the queue is full: a later listing asks again.
    (void)probeActive_.add(key, [this, key, path, info] {
      (void)probeMetaSync(key, path, info, FailedProbe::PassOver);
    });
  }
  return std::nullopt;
}

void MediaCache::prewarmRoots(const std::vector<RootDef>& roots, std::stop_token stop) {
  // The one walk of the disk: it builds each root's index (or reconciles it with the disk) before
  // any probe, so that no root waits for the probes of another; the probes replay it from memory.
  for (const auto& root : roots) {
    if (index_ != nullptr && !stop.stop_requested()) index_->refresh(root, roots, stop);
  }
  if (tools_.ffprobe.empty()) return;
  {
    MutexLock lock(loadMu_);
    if (!lock.wait(loadedCv_, stop, [this]() REQUIRES(loadMu_) { return !loading_; })) return;
  }
  for (const auto& root : roots) {
    if (stop.stop_requested()) return;
    const WalkStep step = [&](const WalkFolder& folder) {
      for (const auto& item : folder.Items) {
        if (stop.stop_requested()) return false;
        if (item.IsDir || !item.Info || !isVideoFile(item.Name)) continue;
        std::string key = stateKey(root.ID, childRel(folder.Rel, item.Name));
        // A key pending in the background queue is probed there.
        if (!probeActive_.claim(key)) continue;
        (void)probeMetaSync(key, childPath(folder.Abs, item.Name), *item.Info,
                            FailedProbe::PassOver, stop);
        probeActive_.release(key);
      }
      return true;
    };
    if (index_ == nullptr || !index_->walk(root.ID, "", root.Dir, step))
      walkLibrary(root.Dir, "", step);
  }
  releaseFreedMemory();  // of the walks and the probes' outputs
}

void MediaCache::startPrewarm(std::vector<RootDef> roots) {
  // Refused only when the system has no thread to give: the cache fills from listings, and a
  // rescan tries again.
  (void)prewarms_.spawn(
      [this, roots = std::move(roots)](std::stop_token stop) { prewarmRoots(roots, stop); });
}

void MediaCache::loadAndPrewarm(std::vector<RootDef> roots) {
  {
    MutexLock lock(loadMu_);
    loading_ = true;
  }
  startPrewarm(std::move(roots));
  load();
  {
    MutexLock lock(loadMu_);
    loading_ = false;
  }
  loadedCv_.notify_all();
}

VideoState MediaCache::getVideoState(const std::string& key) const {
  ReaderLock lock(stateMu_);
  auto it = state_.find(key);
  return it == state_.end() ? VideoState{} : it->second;
}

size_t MediaCache::updateVideoState(const std::string& key,
                                    const std::function<void(VideoState&)>& change) {
  WriterLock lock(stateMu_);
  change(state_[key]);
  return state_.size();
}

void MediaCache::dropVideoStates(
    const std::vector<std::pair<std::string, int64_t>>& keyAndUpdatedAt) {
  WriterLock lock(stateMu_);
  for (const auto& [key, updatedAt] : keyAndUpdatedAt) {
    auto it = state_.find(key);
    if (it != state_.end() && it->second.UpdatedAt == updatedAt) state_.erase(it);
  }
}

void MediaCache::readVideoStates(
    const std::function<void(const std::map<std::string, VideoState>&)>& read) const {
  ReaderLock lock(stateMu_);
  read(state_);
}

}  // namespace kelloma
