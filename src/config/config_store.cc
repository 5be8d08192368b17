/*
 * Keeps the live configuration in memory and mirrors it to the file. Loading decodes the text,
 * fills gaps with defaults and hands the result to apply, which cleans it and swaps it in under
 * the writer lock. Each setter follows the same pattern: change the members under rootsMu_,
 * release it, then call save. That release is required, because save takes rootsMu_ itself for its
 * snapshot. save takes saveMu_ before rootsMu_, so code holding rootsMu_ must not call it.
 */
#include "config/config_store.h"

#include <set>

#include <fmt/format.h>

#include "config/config_file.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "util/paths.h"
#include "util/process_log.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Prefers the given name, then the system's name, then the fixed fallback, so the result is not
// empty.
std::string defaultHostName(const std::string& name) {
  if (!name.empty()) return name;
  std::string host = systemHostName();
  return host.empty() ? kFallbackHostName : host;
}

}  // namespace

ConfigStore::ConfigStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

std::string ConfigStore::configPath() const { return joinPath(dataDir_, "config.json"); }

SubtitleConfig defaultSubtitleConfig() {
  SubtitleConfig c;
  c.AutoPregen = false;
  c.PauseOnFullscreen = true;
  return c;
}

std::vector<FolderConfig> defaultFolders(const std::string& home) {
  // The third field is still a folder name below home here; the returned entries hold the full
  // path.
  const FolderConfig candidates[] = {{"downloads", "Downloads", "Downloads"},
                                     {"videos", "Videos", "Videos"},
                                     {"movies", "Movies", "Movies"}};
  std::vector<FolderConfig> out;
  std::set<std::string> taken;
  for (const auto& c : candidates) {
    std::string dir = cleanPath(joinPath(home, c.Dir));
    // On a case-insensitive disk ~/Videos and ~/videos are one folder.
    if (!taken.insert(foldCase(dir)).second) continue;
    // Folders that do not exist are skipped, so the result may be empty.
    if (!isDirectory(dir)) continue;
    out.push_back({c.ID, c.Label, dir});
  }
  return out;
}

void ConfigStore::loadOrInit(const std::string& name) {
  std::string host = defaultHostName(name);
  std::string path = configPath();
  auto text = readFile(path);
  if (text) {
    auto cfg = decodeServerConfig(*text, SecretProtector(dataDir_));
    if (!cfg) {
      // Keep what the user had: the defaults are about to overwrite the file.
      if (auto aside = keepBrokenFileAside(path)) {
        processLog(fmt::format("config.json could not be parsed ({}); kept as {}",
                               cfg.error().message(), *aside));
      }
    } else {
      if (!cfg->Unreadable.empty()) {
        processLog(fmt::format(
            "config.json: {} stored secrets cannot be read with this user's key; they are kept "
            "in the file as stored and stay unused until entered again",
            cfg->Unreadable.size()));
        WriterLock lock(rootsMu_);
        // Must be set before apply: on a first run apply saves, and without these entries the
        // unreadable secrets would be written as empty.
        unreadableSecrets_ = cfg->Unreadable;
      }
      // The name in the file wins over the one passed in.
      std::string savedHost = cfg->HostName.empty() ? host : cfg->HostName;
      auto subs = cfg->Subtitles ? cfg->Subtitles : std::optional(defaultSubtitleConfig());
      // A file whose roots were all removed keeps its other members and gets the default
      // folders again, as on a first run.
      bool firstRun = cfg->Roots.empty();
      auto folders = firstRun ? defaultFolders(homeDirectory()) : cfg->Roots;
      // With firstRun false this only fills memory; the file just read is not rewritten.
      apply(firstRun, savedHost, folders, subs, cfg->NetworkSources);
      return;
    }
  }
  apply(true, host, defaultFolders(homeDirectory()), defaultSubtitleConfig(), {});
}

void ConfigStore::apply(bool firstRun, const std::string& hostName,
                        const std::vector<FolderConfig>& folders,
                        const std::optional<SubtitleConfig>& subtitles,
                        const std::vector<NetworkSource>& sources) {
  // Both containers are built before the lock is taken, so readers wait only for the swap and see
  // the list and the map change together.
  std::vector<RootDef> newRoots;
  std::map<std::string, RootDef> newRootMap;
  for (const auto& f : folders) {
    std::string id(trimUnicodeSpace(f.ID));
    std::string dir(trimUnicodeSpace(f.Dir));
    if (id.empty() || dir.empty()) continue;
    // Refused as when the root is added: the system sees a path only up to a NUL byte, so every
    // folder below such a root would be the same folder again.
    if (dir.find('\0') != std::string::npos) {
      processLog(
          fmt::format("config.json: root {} left out: its folder path holds a NUL byte", id));
      continue;
    }
    dir = cleanPath(dir);
    // A lone dot means the process's current directory, so such a root would depend on where the
    // server was started.
    if (dir == ".") continue;
    std::string label(trimUnicodeSpace(f.Label));
    // A folder "/data/Films" without a label is shown as "Films".
    if (label.empty()) label = baseName(dir);
    // The video count starts at 0; the file does not store it.
    RootDef r{id, label, dir, 0};
    newRoots.push_back(r);
    newRootMap[id] = r;
  }
  SubtitleConfig subs = normalizeSubtitleConfig(subtitles ? *subtitles : defaultSubtitleConfig());
  {
    WriterLock lock(rootsMu_);
    std::string host(trimUnicodeSpace(hostName));
    // A blank name leaves the current one in force.
    if (!host.empty()) hostName_ = host;
    roots_ = std::move(newRoots);
    rootMap_ = std::move(newRootMap);
    subCfg_ = std::move(subs);
    netSources_ = sources;
  }
  // Outside the block above, since save locks rootsMu_ again.
  if (firstRun) save();
}

void ConfigStore::save() {
  // The copy is taken inside the save lock: copied outside it, an older copy could be written
  // after a newer one and the file would lose the latest change.
  MutexLock saveLock(saveMu_);
  ServerConfig cfg;
  {
    // Held only for the copying; protecting the secrets and writing to disk happen after it is
    // released, so readers are not kept waiting.
    ReaderLock lock(rootsMu_);
    cfg.HostName = hostName_;
    for (const auto& r : roots_) cfg.Roots.push_back({r.ID, r.Label, r.Dir});
    cfg.Subtitles = subCfg_;
    cfg.NetworkSources = netSources_;
    cfg.Unreadable = unreadableSecrets_;
  }
  auto text = encodeServerConfig(cfg, SecretProtector(dataDir_));
  // If a secret cannot be protected, the existing file is left as it is.
  if (!text) return;
  (void)writeFileAtomic(configPath(), *text, 0644);
}

std::vector<RootDef> ConfigStore::snapshotRoots() const {
  ReaderLock lock(rootsMu_);
  return roots_;
}

std::optional<RootDef> ConfigStore::getRoot(const std::string& id) const {
  ReaderLock lock(rootsMu_);
  auto it = rootMap_.find(id);
  if (it == rootMap_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the root is removed.
  return it->second;
}

std::string ConfigStore::hostName() const {
  ReaderLock lock(rootsMu_);
  return hostName_;
}

bool ConfigStore::setHostName(const std::string& name) {
  std::string host(trimUnicodeSpace(name));
  if (host.empty()) return false;
  {
    WriterLock lock(rootsMu_);
    hostName_ = host;
  }
  save();
  return true;
}

std::vector<NetworkSource> ConfigStore::snapshotNetworkSources() const {
  ReaderLock lock(rootsMu_);
  return netSources_;
}

SubtitleConfig ConfigStore::subtitleConfig() const {
  ReaderLock lock(rootsMu_);
  // subCfg_ starts out default-constructed, so normalising here also covers a call made before
  // anything was loaded.
  return normalizeSubtitleConfig(subCfg_);
}

SubtitleConfig ConfigStore::updateSubtitleConfig(const SubtitleConfig& incoming) {
  SubtitleConfig next = incoming;
  SubtitleConfig stored;
  {
    // One writer lock covers reading the old settings and storing the new ones, so two
    // simultaneous updates cannot merge with the same old state and lose a change.
    WriterLock lock(rootsMu_);
    SubtitleConfig current = normalizeSubtitleConfig(subCfg_);
    // A key given or cleared also replaces a stored one this user could not read.
    auto mergeKey = [this](const std::string& given, const std::string& kept,
                           const std::string& member) REQUIRES(rootsMu_) {
      // Returns before the erase: an update that leaves the key blank also leaves the unreadable
      // stored text in place.
      if (given.empty()) return kept;
      unreadableSecrets_.erase(secretSlot("subtitles", member));
      if (given == kClearSecret) return std::string();
      return given;
    };
    next.ASRApiKey = mergeKey(incoming.ASRApiKey, current.ASRApiKey, "asrApiKey");
    next.TranslateKey = mergeKey(incoming.TranslateKey, current.TranslateKey, "translateKey");
    // The switches are optional, so absent differs from false: an explicit false is stored, an
    // absent one takes the current value.
    if (!incoming.AutoPregen) next.AutoPregen = current.AutoPregen;
    if (!incoming.PauseOnFullscreen) next.PauseOnFullscreen = current.PauseOnFullscreen;
    subCfg_ = normalizeSubtitleConfig(next);
    // Copied while locked, so the caller gets the result of its own update even if another follows
    // at once.
    stored = subCfg_;
  }
  save();
  return stored;
}

}  // namespace kelloma
