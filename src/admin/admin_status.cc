/*
 * Gathers the dashboard's status record from the stores and turns it into JSON. buildAdminStatus
 * asks one store after another, each through its own accessor, so the record is no single
 * snapshot: a change made meanwhile can show in one part and not in another. Of the two toJSON
 * overloads, the one for AdminStatus has only flags for secrets to write, because publicSources
 * dropped the values earlier, while the one for NetworkSource writes the secrets themselves.
 */
#include "admin/admin_status.h"

#include <fmt/format.h>

#include "library/listing.h"
#include "platform/desktop.h"
#include "platform/file_system.h"

namespace kelloma {
namespace {

std::vector<AdminRootInfo> rootInfos(const ConfigStore& config, const LibraryIndex* index) {
  std::vector<AdminRootInfo> out;
  for (const auto& r : config.snapshotRoots()) {
    AdminRootInfo info;
    info.ID = r.ID;
    info.Label = r.Label;
    info.Dir = r.Dir;
    info.Exists = isDirectory(r.Dir);
    // A missing folder, such as one on an unplugged drive, stays in the list with a count of 0 and
    // is not counted at all.
    if (info.Exists) info.VideoCount = countRootVideos(index, r);
    info.Index = LibraryIndex::stateText(index != nullptr ? index->state(r.ID, r.Dir)
                                                          : LibraryIndex::RootState::Rebuilding);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<AdminNetworkSource> publicSources(const ConfigStore& config) {
  std::vector<AdminNetworkSource> out;
  for (const auto& n : config.snapshotNetworkSources()) {
    // The values are matched to AdminNetworkSource by position. Its members are mostly strings, so
    // a changed order there would still compile and put values under the wrong names. Password and
    // API key shrink to booleans here.
    out.push_back({n.ID, n.Kind, n.Label, n.Host, n.Share, n.Path, n.Username, !n.Password.empty(),
                   !n.ApiKey.empty()});
  }
  return out;
}

}  // namespace

AdminClientInfo clientInfoAt(const std::string& ip, std::chrono::system_clock::time_point seen,
                             std::chrono::system_clock::time_point now) {
  // Before the first call the last-seen time is the epoch, which would give an age of decades; the
  // empty record says 0 seconds and not connected instead.
  if (ip.empty()) return {};
  int64_t ago = std::chrono::duration_cast<std::chrono::seconds>(now - seen).count();
  // A clock set back between the call and now makes the age negative; it then counts as just seen.
  // The cast above drops fractions, so 300.9 seconds become 300 and still count as connected,
  // while 301 do not.
  if (ago < 0) ago = 0;
  return {ip, ago, ago <= kConnectedWithinSec};
}

std::vector<std::string> lanURLs(const std::vector<std::string>& lanIPs, int port) {
  std::vector<std::string> out;
  for (const auto& ip : lanIPs) out.push_back(fmt::format("http://{}:{}", ip, port));
  if (out.empty()) out.push_back(fmt::format("http://127.0.0.1:{}", port));
  return out;
}

AdminStatus buildAdminStatus(const AdminStatusSources& src,
                             std::chrono::system_clock::time_point now,
                             const std::vector<std::string>& lanIPs) {
  AdminStatus st;
  st.Roots = rootInfos(src.Config, src.Index);
  // Needs the roots filled in above; missing folders add 0.
  for (const auto& r : st.Roots) st.TotalVideos += r.VideoCount;
  st.LanURLs = lanURLs(lanIPs, src.Port);
  st.Client = clientInfoAt(src.Clients.lastClientIP(), src.Clients.lastClientSeen(), now);
  st.Subtitles = src.Subtitles;
  st.NetworkSources = publicSources(src.Config);
  st.HostName = src.Config.hostName();
  st.Port = src.Port;
  st.Autostart = getAutostartEnabled();
  st.Logs = src.Log.snapshot();
  // Ready means only that an entry for the tool is set; the tool is not started here.
  st.FFmpegReady = !src.Tools.ffmpeg.empty();
  st.FFprobeReady = !src.Tools.ffprobe.empty();
  return st;
}

ordered_json toJSON(const AdminStatus& st) {
  ordered_json roots = ordered_json::array();
  for (const auto& r : st.Roots) {
    // ordered_json keeps the order of insertion, so the order of these lines is the order of the
    // keys in the reply.
    roots.push_back(ordered_json{{"id", r.ID},
                                 {"label", r.Label},
                                 {"dir", r.Dir},
                                 {"exists", r.Exists},
                                 {"videoCount", r.VideoCount},
                                 {"index", r.Index}});
  }
  ordered_json sources = ordered_json::array();
  for (const auto& n : st.NetworkSources) {
    ordered_json j{{"id", n.ID}, {"kind", n.Kind}, {"label", n.Label}, {"host", n.Host}};
    if (!n.Share.empty()) j["share"] = n.Share;
    if (!n.Path.empty()) j["path"] = n.Path;
    if (!n.Username.empty()) j["username"] = n.Username;
    // Both flags are written even when false, unlike the optional strings above.
    j["hasPassword"] = n.HasPassword;
    j["hasApiKey"] = n.HasApiKey;
    sources.push_back(std::move(j));
  }
  ordered_json logs = ordered_json::array();
  for (const auto& l : st.Logs) logs.push_back(ordered_json{{"time", l.Time}, {"msg", l.Msg}});
  ordered_json j;
  j["hostName"] = st.HostName;
  j["port"] = st.Port;
  j["discoveryPort"] = st.DiscoveryPort;
  j["lanUrls"] = st.LanURLs;
  j["ffmpegReady"] = st.FFmpegReady;
  j["ffprobeReady"] = st.FFprobeReady;
  j["totalVideos"] = st.TotalVideos;
  j["roots"] = std::move(roots);
  j["networkSources"] = std::move(sources);
  j["autostart"] = st.Autostart;
  j["autostartSupported"] = st.AutostartSupported;
  j["browseSupported"] = st.BrowseSupported;
  j["client"] = ordered_json{{"ip", st.Client.IP},
                             {"seenAgoSec", st.Client.SeenAgoSec},
                             {"connected", st.Client.Connected}};
  j["logs"] = std::move(logs);
  j["subtitles"] = st.Subtitles;
  return j;
}

// Id, kind, label and host are written even when empty; a source with no share, path or
// credentials yields just those four keys.
ordered_json toJSON(const NetworkSource& n) {
  ordered_json j{{"id", n.ID}, {"kind", n.Kind}, {"label", n.Label}, {"host", n.Host}};
  if (!n.Share.empty()) j["share"] = n.Share;
  if (!n.Path.empty()) j["path"] = n.Path;
  if (!n.Username.empty()) j["username"] = n.Username;
  if (!n.Password.empty()) j["password"] = n.Password;
  if (!n.ApiKey.empty()) j["apiKey"] = n.ApiKey;
  return j;
}

}  // namespace kelloma
