#include "admin/admin_status.h"

#include "pregen/pregen_scheduler.h"
#include "subtitles/engine_status.h"
#include "subtitles/subtitle_manager.h"

#include <filesystem>

#include <fmt/format.h>

#include "admin/lan_addresses.h"
#include "app/activity_log.h"
#include "config/config_store.h"
#include "library/listing.h"
#include "platform/desktop.h"

namespace kelloma {
namespace {

std::vector<AdminRootInfo> rootInfos(const Server& s) {
  std::vector<AdminRootInfo> out;
  for (const auto& r : snapshotRoots(s)) {
    AdminRootInfo info{r.ID, r.Label, r.Dir};
    std::error_code ec;
    info.Exists = std::filesystem::is_directory(r.Dir, ec);
    if (info.Exists) info.VideoCount = countVideosRecursive(r.Dir);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<AdminNetworkSource> publicSources(const Server& s) {
  std::vector<AdminNetworkSource> out;
  for (const auto& n : snapshotNetworkSources(s)) {
    out.push_back({n.ID, n.Kind, n.Label, n.Host, n.Share, n.Path, n.Username, !n.Password.empty(),
                   !n.ApiKey.empty()});
  }
  return out;
}

ordered_json subtitleStatus(Server& s) {
  return s.subs != nullptr && s.pregen != nullptr ? toJSON(buildSubtitleStatus(*s.subs, *s.pregen))
                                                  : ordered_json(nullptr);
}

}  // namespace

AdminClientInfo clientInfoAt(const std::string& ip, std::chrono::system_clock::time_point seen,
                             std::chrono::system_clock::time_point now) {
  if (ip.empty()) return {};
  int64_t ago = std::chrono::duration_cast<std::chrono::seconds>(now - seen).count();
  if (ago < 0) ago = 0;
  return {ip, ago, ago <= kConnectedWithinSec};
}

std::vector<std::string> lanURLs(const std::vector<std::string>& lanIPs, int port) {
  std::vector<std::string> out;
  for (const auto& ip : lanIPs) out.push_back(fmt::format("http://{}:{}", ip, port));
  if (out.empty()) out.push_back(fmt::format("http://127.0.0.1:{}", port));
  return out;
}

AdminStatus buildAdminStatus(Server& s) {
  return buildAdminStatus(s, std::chrono::system_clock::now(), getLocalLANIPs());
}

AdminStatus buildAdminStatus(Server& s, std::chrono::system_clock::time_point now,
                             const std::vector<std::string>& lanIPs) {
  AdminStatus st;
  st.Roots = rootInfos(s);
  for (const auto& r : st.Roots) st.TotalVideos += r.VideoCount;
  st.LanURLs = lanURLs(lanIPs, s.port);
  std::string ip;
  std::chrono::system_clock::time_point seen;
  {
    std::shared_lock lock(s.clientMu);
    ip = s.lastClientIP;
    seen = s.lastClientSeen;
  }
  st.Client = clientInfoAt(ip, seen, now);
  st.Subtitles = subtitleStatus(s);
  st.NetworkSources = publicSources(s);
  st.HostName = getHostName(s);
  st.Port = s.port;
  st.Autostart = getAutostartEnabled();
  st.Logs = snapshotLogs(s);
  st.FFmpegReady = !s.ffmpegPath.empty();
  st.FFprobeReady = !s.ffprobe.empty();
  return st;
}

ordered_json toJSON(const AdminStatus& st) {
  ordered_json roots = ordered_json::array();
  for (const auto& r : st.Roots) {
    roots.push_back(ordered_json{{"id", r.ID},
                                 {"label", r.Label},
                                 {"dir", r.Dir},
                                 {"exists", r.Exists},
                                 {"videoCount", r.VideoCount}});
  }
  ordered_json sources = ordered_json::array();
  for (const auto& n : st.NetworkSources) {
    ordered_json j{{"id", n.ID}, {"kind", n.Kind}, {"label", n.Label}, {"host", n.Host}};
    if (!n.Share.empty()) j["share"] = n.Share;
    if (!n.Path.empty()) j["path"] = n.Path;
    if (!n.Username.empty()) j["username"] = n.Username;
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
