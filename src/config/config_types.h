// The configuration records: what "config.json" holds and how roots and network sources live in
// memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/subtitle_config.h"

namespace kelloma {

// One stored root.
struct FolderConfig {
  std::string ID;
  std::string Label;
  std::string Dir;
};

// One root in memory; also what the headset sees of a root ("id", "label", "videoCount").
struct RootDef {
  std::string ID;
  std::string Label;
  std::string Dir;  // never written to any JSON
  int64_t VideoCount = 0;
};

// A network share or media server the headset reaches on its own; the server only stores it.
struct NetworkSource {
  std::string ID;
  std::string Kind;  // "smb", "webdav", "jellyfin" or "emby"
  std::string Label;
  std::string Host;
  std::string Share;
  std::string Path;
  std::string Username;
  std::string Password;  // secret
  std::string ApiKey;    // secret
};

// Secrets this user's key cannot unprotect (another user's file, a key file that cannot be
// read) by where they sit, holding the text exactly as stored. In memory such a secret is empty;
// the file keeps the stored text until the user replaces or clears that secret.
using UnreadableSecrets = std::map<std::string, std::string>;

// Where a secret sits: "subtitles" or a network source's id, and the member's JSON name.
inline std::string secretSlot(const std::string& owner, const std::string& member) {
  return owner + "\n" + member;  // no id or member name holds a line break
}

// The content of "config.json".
struct ServerConfig {
  std::string HostName;
  std::vector<FolderConfig> Roots;
  std::optional<SubtitleConfig> Subtitles;
  std::vector<NetworkSource> NetworkSources;
  UnreadableSecrets Unreadable;
};

}  // namespace kelloma
