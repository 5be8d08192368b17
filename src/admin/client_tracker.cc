#include "admin/client_tracker.h"

#include <fmt/format.h>

namespace kelloma {

void ClientTracker::record(const std::string& ip, std::string_view label,
                           std::chrono::system_clock::time_point now) {
  bool announce;
  {
    WriterLock lock(clientMu);
    announce = ip != lastIP || now - lastSeen > kClientSilence;
    lastIP = ip;
    lastSeen = now;
  }
  if (announce) log_.add(fmt::format("Quest 头显已连接 ({} · {})", ip, label));
}

std::string ClientTracker::lastClientIP() const {
  ReaderLock lock(clientMu);
  return lastIP;
}

std::chrono::system_clock::time_point ClientTracker::lastClientSeen() const {
  ReaderLock lock(clientMu);
  return lastSeen;
}

}  // namespace kelloma
