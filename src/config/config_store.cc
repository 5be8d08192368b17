#include "config/config_store.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/process_log.h"
#include "config/config_file.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

std::mutex saveMu;  // one writer of config.json at a time

std::string defaultHostName(const std::string& name) {
  if (!name.empty()) return name;
  std::string host = systemHostName();
  return host.empty() ? kFallbackHostName : host;
}

}  // namespace

std::string configPath(const Server& s) { return joinPath(s.dataDir, "config.json"); }

SubtitleConfig defaultSubtitleConfig() {
  SubtitleConfig c;
  c.AutoPregen = false;
  c.PauseOnFullscreen = true;
  return c;
}

std::vector<FolderConfig> defaultFolders(const std::string& home) {
  const FolderConfig candidates[] = {{"downloads", "Downloads", "Downloads"},
                                     {"videos", "Videos", "Videos"},
                                     {"movies", "Movies", "Movies"}};
  std::vector<FolderConfig> out;
  std::set<std::string> taken;
  for (const auto& c : candidates) {
    std::string dir = cleanPath(joinPath(home, c.Dir));
    // On a case-insensitive disk ~/Videos and ~/videos are one folder.
    if (!taken.insert(foldCase(dir)).second) continue;
    if (!isDirectory(dir)) continue;
    out.push_back({c.ID, c.Label, dir});
  }
  return out;
}

void loadOrInitConfig(Server& s, const std::string& name) {
  std::string host = defaultHostName(name);
  std::string path = configPath(s);
  auto text = readFile(path);
  if (text) {
    auto cfg = decodeServerConfig(*text, SecretProtector(s.dataDir));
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
        std::unique_lock lock(s.rootsMu);
        s.unreadableSecrets = cfg->Unreadable;
      }
      std::string savedHost = cfg->HostName.empty() ? host : cfg->HostName;
      auto subs = cfg->Subtitles ? cfg->Subtitles : std::optional(defaultSubtitleConfig());
      // A file whose roots were all removed keeps its other members and gets the default
      // folders again, as on a first run.
      bool firstRun = cfg->Roots.empty();
      auto folders = firstRun ? defaultFolders(homeDirectory()) : cfg->Roots;
      applyConfig(s, firstRun, savedHost, folders, subs, cfg->NetworkSources);
      return;
    }
  }
  applyConfig(s, true, host, defaultFolders(homeDirectory()), defaultSubtitleConfig(), {});
}

void applyConfig(Server& s, bool firstRun, const std::string& hostName,
                 const std::vector<FolderConfig>& folders,
                 const std::optional<SubtitleConfig>& subtitles,
                 const std::vector<NetworkSource>& sources) {
  std::vector<RootDef> roots;
  std::map<std::string, RootDef> rootMap;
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
    if (dir == ".") continue;
    std::string label(trimUnicodeSpace(f.Label));
    if (label.empty()) label = baseName(dir);
    RootDef r{id, label, dir, 0};
    roots.push_back(r);
    rootMap[id] = r;
  }
  SubtitleConfig subs = normalizeSubtitleConfig(subtitles ? *subtitles : defaultSubtitleConfig());
  {
    std::unique_lock lock(s.rootsMu);
    std::string host(trimUnicodeSpace(hostName));
    if (!host.empty()) s.hostName = host;
    s.roots = std::move(roots);
    s.rootMap = std::move(rootMap);
    s.subCfg = std::move(subs);
    s.netSources = sources;
  }
  if (firstRun) saveConfig(s);
}

void saveConfig(Server& s) {
  // The copy is taken inside the save lock: copied outside it, an older copy could be written
  // after a newer one and the file would lose the latest change.
  std::lock_guard saveLock(saveMu);
  ServerConfig cfg;
  {
    std::shared_lock lock(s.rootsMu);
    cfg.HostName = s.hostName;
    for (const auto& r : s.roots) cfg.Roots.push_back({r.ID, r.Label, r.Dir});
    cfg.Subtitles = s.subCfg;
    cfg.NetworkSources = s.netSources;
    cfg.Unreadable = s.unreadableSecrets;
  }
  auto text = encodeServerConfig(cfg, SecretProtector(s.dataDir));
  if (!text) return;
  (void)writeFileAtomic(configPath(s), *text, 0644);
}

std::vector<RootDef> snapshotRoots(const Server& s) {
  std::shared_lock lock(s.rootsMu);
  return s.roots;
}

std::optional<RootDef> getRoot(const Server& s, const std::string& id) {
  std::shared_lock lock(s.rootsMu);
  auto it = s.rootMap.find(id);
  if (it == s.rootMap.end()) return std::nullopt;
  return it->second;
}

std::string getHostName(const Server& s) {
  std::shared_lock lock(s.rootsMu);
  return s.hostName;
}

std::vector<NetworkSource> snapshotNetworkSources(const Server& s) {
  std::shared_lock lock(s.rootsMu);
  return s.netSources;
}

SubtitleConfig getSubtitleConfig(const Server& s) {
  std::shared_lock lock(s.rootsMu);
  return normalizeSubtitleConfig(s.subCfg);
}

SubtitleConfig updateSubtitleConfig(Server& s, const SubtitleConfig& incoming) {
  SubtitleConfig next = incoming;
  SubtitleConfig stored;
  {
    std::unique_lock lock(s.rootsMu);
    SubtitleConfig current = normalizeSubtitleConfig(s.subCfg);
    // A key given or cleared also replaces a stored one this user could not read.
    auto mergeKey = [&s](const std::string& given, const std::string& kept,
                         const std::string& member) {
      if (given.empty()) return kept;
      s.unreadableSecrets.erase(secretSlot("subtitles", member));
      if (given == kClearSecret) return std::string();
      return given;
    };
    next.ASRApiKey = mergeKey(incoming.ASRApiKey, current.ASRApiKey, "asrApiKey");
    next.TranslateKey = mergeKey(incoming.TranslateKey, current.TranslateKey, "translateKey");
    if (!incoming.AutoPregen) next.AutoPregen = current.AutoPregen;
    if (!incoming.PauseOnFullscreen) next.PauseOnFullscreen = current.PauseOnFullscreen;
    s.subCfg = normalizeSubtitleConfig(next);
    stored = s.subCfg;
  }
  saveConfig(s);
  return stored;
}

}  // namespace kelloma
