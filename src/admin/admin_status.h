// The one record the dashboard reads: server identity, LAN addresses, roots and their counts,
// network sources without their secrets, the last headset, the activity log and the subtitle
// engines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/activity_log.h"
#include "admin/client_tracker.h"
#include "config/config_store.h"
#include "library/library_index.h"
#include "library/media_tools.h"
#include "util/json.h"

namespace kelloma {

inline constexpr int kDiscoveryPort = 13399;
// A headset seen this long ago or less counts as connected.
inline constexpr int64_t kConnectedWithinSec = 300;

struct AdminRootInfo {
  std::string ID;
  std::string Label;
  std::string Dir;
  bool Exists = false;
  int64_t VideoCount = 0;
  // How the library's index keeps the root fresh: "watching", "polling: network drive",
  // "polling: watch limit reached", or "rebuilding" while counts and listings walk the disk.
  std::string Index;
};

// A network source as the dashboard sees it: whether secrets are stored, never the secrets.
struct AdminNetworkSource {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Host;
  std::string Share;     // left out of the JSON when empty
  std::string Path;      // left out of the JSON when empty
  std::string Username;  // left out of the JSON when empty
  bool HasPassword = false;
  bool HasApiKey = false;
};

struct AdminClientInfo {
  std::string IP;
  int64_t SeenAgoSec = 0;
  bool Connected = false;
};

struct AdminStatus {
  std::string HostName;
  int Port = 0;
  int DiscoveryPort = kDiscoveryPort;
  std::vector<std::string> LanURLs;
  bool FFmpegReady = false;
  bool FFprobeReady = false;
  int64_t TotalVideos = 0;
  std::vector<AdminRootInfo> Roots;
  std::vector<AdminNetworkSource> NetworkSources;
  bool Autostart = false;
  bool AutostartSupported = true;
  bool BrowseSupported = true;
  AdminClientInfo Client;
  std::vector<LogEntry> Logs;
  ordered_json Subtitles;  // the subtitle engine status record; null until the engines report
};

// What the status record is made of; each store is read when the record is built.
struct AdminStatusSources {
  const ConfigStore& Config;
  const ClientTracker& Clients;
  const ActivityLog& Log;
  const MediaTools& Tools;
  int Port = 0;
  ordered_json Subtitles;  // the subtitle engine status record; null when there is none
  const LibraryIndex* Index = nullptr;  // without it every root is counted by a walk
};

// The status record at time now with the given ranked LAN addresses; the autostart state is read
// from the system.
AdminStatus buildAdminStatus(const AdminStatusSources& src,
                             std::chrono::system_clock::time_point now,
                             const std::vector<std::string>& lanIPs);

// What the dashboard learns of the last headset at time now.
AdminClientInfo clientInfoAt(const std::string& ip, std::chrono::system_clock::time_point seen,
                             std::chrono::system_clock::time_point now);

// "http://<ip>:<port>" for each address; the loopback URL alone when there are none.
std::vector<std::string> lanURLs(const std::vector<std::string>& lanIPs, int port);

ordered_json toJSON(const AdminStatus& st);
// The headset's view of a source: every member as stored, secrets included, empty ones left out.
ordered_json toJSON(const NetworkSource& n);

}  // namespace kelloma
