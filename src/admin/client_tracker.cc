/*
 * Judges each call against the previous one under the writer lock, then logs outside it.
 */
#include "admin/client_tracker.h"

#include <fmt/format.h>

namespace kelloma {

void ClientTracker::record(const std::string& ip, std::string_view label,
                           std::chrono::system_clock::time_point now) {
  bool announce;
  {
    WriterLock lock(mu_);
    // Must come before the overwrite below. Calls 200 seconds apart from one address stay quiet,
    // since each renews lastSeen_.
    announce = ip != lastIP_ || now - lastSeen_ > kClientSilence;
    lastIP_ = ip;
    lastSeen_ = now;
  }
  if (announce) log_.add(fmt::format("Quest 头显已连接 ({} · {})", ip, label));
}

std::string ClientTracker::lastClientIP() const {
  ReaderLock lock(mu_);
  return lastIP_;
}

std::chrono::system_clock::time_point ClientTracker::lastClientSeen() const {
  ReaderLock lock(mu_);
  return lastSeen_;
}

}  // namespace kelloma
