// Notes which headset called last, and logs a visit when a new address calls or the same one
// calls again after more than 300 seconds of silence. Thread-safe: the tracker's lock guards only
// the last address and time, and is released before the activity log is written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "admin/activity_log.h"
#include "util/mutex.h"

namespace kelloma {

inline constexpr std::chrono::seconds kClientSilence{300};

class ClientTracker {
 public:
  // Visits are logged into log, which must outlive the tracker.
  explicit ClientTracker(ActivityLog& log) : log_(log) {}
  ClientTracker(const ClientTracker&) = delete;
  ClientTracker& operator=(const ClientTracker&) = delete;

  // Notes a call from ip at now under label. Which callers count as a headset (never loopback
  // ones) is the caller's decision.
  void record(const std::string& ip, std::string_view label,
              std::chrono::system_clock::time_point now);
  // The address of the last headset; empty before the first.
  std::string lastClientIP() const;
  // When the last headset called; the epoch before the first.
  std::chrono::system_clock::time_point lastClientSeen() const;

 private:
  ActivityLog& log_;
  mutable SharedMutex mu_;
  std::string lastIP_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point lastSeen_ GUARDED_BY(mu_);
};

}  // namespace kelloma
