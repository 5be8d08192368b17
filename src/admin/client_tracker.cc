#include "admin/client_tracker.h"

#include <fmt/format.h>

namespace kelloma {

void ClientTracker::record(const std::string& ip, std::string_view label,
                           std::chrono::system_clock::time_point now) {
  bool announce;
  {
    std::unique_lock lock(clientMu);
    announce = ip != lastIP || now - lastSeen > kClientSilence;
    lastIP = ip;
    lastSeen = now;
  }
  if (announce) log_.add(fmt::format("Quest 头显已连接 ({} · {})", ip, label));
}

std::string ClientTracker::lastClientIP() const {
  std::shared_lock lock(clientMu);
  return lastIP;
}

std::chrono::system_clock::time_point ClientTracker::lastClientSeen() const {
  std::shared_lock lock(clientMu);
  return lastSeen;
}

}  // namespace kelloma
