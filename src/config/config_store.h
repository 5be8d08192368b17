// The configuration of the running server: roots, subtitle settings, network sources, host name
// and the data directory they are saved in. Thread-safe: one reader/writer lock (rootsMu_) guards
// every member and is held only to copy or change them; callers get copies. Every change is
// written back whole ("config.json"), saves serialised so the file always holds one complete
// snapshot, never under rootsMu_.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "util/mutex.h"
#include "util/result.h"

namespace kelloma {

inline constexpr const char* kFallbackHostName = "Kelloma-PC";

class ConfigStore {
 public:
  // dataDir holds "config.json" and the key that protects its secrets; it never changes.
  explicit ConfigStore(std::string dataDir);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  std::string configPath() const;

  // Loads "config.json" or, on a first run (no file, an unreadable one, or one without roots),
  // installs the default folders found in the home directory and writes the file. A file that
  // cannot be parsed is kept beside it as "config.json.broken-<unix seconds>", with a process-log
  // line, before the defaults replace it.
  // name seeds the host name when the file has none.
  void loadOrInit(const std::string& name);

  // Installs a configuration: roots trimmed and cleaned (those without id or directory dropped),
  // subtitle settings normalised (the defaults when none), host name replaced when not blank.
  // Writes the file when firstRun is true.
  void apply(bool firstRun, const std::string& hostName, const std::vector<FolderConfig>& folders,
             const std::optional<SubtitleConfig>& subtitles,
             const std::vector<NetworkSource>& sources);

  // Writes the current configuration; failures are ignored (the memory copy stays in force).
  void save();

  std::vector<RootDef> snapshotRoots() const;
  std::optional<RootDef> getRoot(const std::string& id) const;
  std::string hostName() const;
  // Replaces the host name with name (surrounding blanks removed) and saves; a blank name leaves
  // it alone and writes nothing. True when the name was replaced.
  bool setHostName(const std::string& name);
  std::vector<NetworkSource> snapshotNetworkSources() const;

  // The normalised subtitle settings.
  SubtitleConfig subtitleConfig() const;
  // Replaces the settings with incoming: an empty key keeps the stored key and "__CLEAR__" clears
  // it; an absent switch keeps the stored one; every other member is taken as given and then
  // normalised. Writes the file and returns the stored settings.
  SubtitleConfig updateSubtitleConfig(const SubtitleConfig& incoming);

  // A new root id for label that no current root uses.
  std::string makeUniqueRootID(const std::string& label) const;
  // Adds dir (surrounding blanks removed, cleaned) as a root. The label defaults to the folder's
  // own name. Refused with a user-facing message when dir is empty, is not an existing
  // directory, or is already a root (letter case ignored). The duplicate test, the id choice and
  // the insertion happen in one step, so simultaneous additions never share a directory or an id.
  // Saves the configuration.
  Result<RootDef> addRoot(const std::string& label, const std::string& dir);
  // Removes the root whose id is exactly id and saves; nothing (and nothing written) when there
  // is none. Returns the removed root.
  std::optional<RootDef> removeRoot(const std::string& id);

  // Normalises in (its id is ignored), gives it a fresh id, appends it and saves. Returns the
  // stored entry; on a refusal nothing changes.
  Result<NetworkSource> addNetworkSource(const NetworkSource& in);
  // Removes the source whose id is exactly id, with any secrets of it this user could not read,
  // and saves; nothing (and nothing written) when there is none. Returns the removed source.
  std::optional<NetworkSource> removeNetworkSource(const std::string& id);

 private:
  const std::string dataDir_;
  Mutex saveMu_;  // one writer of config.json at a time

  mutable SharedMutex rootsMu_;
  std::vector<RootDef> roots_ GUARDED_BY(rootsMu_);
  std::map<std::string, RootDef> rootMap_ GUARDED_BY(rootsMu_);
  SubtitleConfig subCfg_ GUARDED_BY(rootsMu_);
  std::vector<NetworkSource> netSources_ GUARDED_BY(rootsMu_);
  UnreadableSecrets unreadableSecrets_ GUARDED_BY(rootsMu_);  // kept in the file as stored
  std::string hostName_ GUARDED_BY(rootsMu_);
};

// The default subtitle settings of a first run.
SubtitleConfig defaultSubtitleConfig();
// Existing folders among ~/Downloads, ~/Videos and ~/Movies.
std::vector<FolderConfig> defaultFolders(const std::string& home);

}  // namespace kelloma
