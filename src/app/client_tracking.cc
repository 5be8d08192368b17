/*
 * Remembers one last caller, not a list, so two headsets calling in turn are announced at every
 * change of address.
 */
#include "app/client_tracking.h"

#include <fmt/format.h>

#include "app/activity_log.h"
#include "http/loopback.h"

namespace kelloma {

void recordClientActivity(Server& s, const Request& req, std::string_view label) {
  recordClientActivityAt(s, peerHost(req), label, std::chrono::system_clock::now());
}

void recordClientActivityAt(Server& s, const std::string& ip, std::string_view label,
                            std::chrono::system_clock::time_point now) {
  if (isLoopbackIP(ip)) return;
  bool announce;
  {
    std::unique_lock lock(s.clientMu);
    // Exactly 300 s of silence is not announced. Every call renews the time, so steady traffic
    // stays quiet.
    announce = ip != s.lastClientIP || now - s.lastClientSeen > kClientSilence;
    s.lastClientIP = ip;
    s.lastClientSeen = now;
  }
  if (announce) addLog(s, fmt::format("Quest 头显已连接 ({} · {})", ip, label));
}

}  // namespace kelloma
