// The configuration of the running server: loaded once, held under rootsMu, handed out as
// copies, and written back whole after every change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/server.h"

namespace kelloma {

inline constexpr const char* kFallbackHostName = "Kelloma-PC";

std::string configPath(const Server& s);

// Loads "config.json" or, on a first run (no file, an unreadable one, or one without roots),
// installs the default folders found in the home directory and writes the file. A file that
// cannot be parsed is kept beside it as "config.json.broken-<unix seconds>", with a process-log
// line, before the defaults replace it.
// name seeds the host name when the file has none.
void loadOrInitConfig(Server& s, const std::string& name);

// Installs a configuration: roots trimmed and cleaned (those without id or directory dropped),
// subtitle settings normalised (the defaults when none), host name replaced when not blank.
// Writes the file when firstRun is true.
void applyConfig(Server& s, bool firstRun, const std::string& hostName,
                 const std::vector<FolderConfig>& folders,
                 const std::optional<SubtitleConfig>& subtitles,
                 const std::vector<NetworkSource>& sources);

// Writes the current configuration; failures are ignored (the memory copy stays in force).
// Saves are serialised, so the file always holds one complete snapshot.
void saveConfig(Server& s);

std::vector<RootDef> snapshotRoots(const Server& s);
std::optional<RootDef> getRoot(const Server& s, const std::string& id);
std::string getHostName(const Server& s);
std::vector<NetworkSource> snapshotNetworkSources(const Server& s);

// The normalised subtitle settings.
SubtitleConfig getSubtitleConfig(const Server& s);
// Replaces the settings with incoming: an empty key keeps the stored key and "__CLEAR__" clears
// it; an absent switch keeps the stored one; every other member is taken as given and then
// normalised. Writes the file and returns the stored settings.
SubtitleConfig updateSubtitleConfig(Server& s, const SubtitleConfig& incoming);

// The default subtitle settings of a first run.
SubtitleConfig defaultSubtitleConfig();
// Existing folders among ~/Downloads, ~/Videos and ~/Movies.
std::vector<FolderConfig> defaultFolders(const std::string& home);

}  // namespace kelloma
