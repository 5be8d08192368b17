// Notes which headset called last, and logs a visit when a new address calls or the same one
// calls again after more than 300 seconds of silence.
#pragma once

#include <chrono>
#include <string_view>

#include "app/server.h"
#include "http/request.h"

namespace kelloma {

inline constexpr std::chrono::seconds kClientSilence{300};

// Loopback callers (the dashboard, the tray, local tools) are never counted as a headset.
void recordClientActivity(Server& s, const Request& req, std::string_view label);
// The same with an explicit address and time; recordClientActivity uses the peer and now.
void recordClientActivityAt(Server& s, const std::string& ip, std::string_view label,
                            std::chrono::system_clock::time_point now);

}  // namespace kelloma
