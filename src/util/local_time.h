// Local wall-clock texts for the two logs.
#pragma once

#include <chrono>
#include <string>

namespace kelloma {

// "HH:MM:SS", 24-hour, local time.
std::string formatClock(std::chrono::system_clock::time_point t);
// "YYYY/MM/DD HH:MM:SS", local time.
std::string formatDateTime(std::chrono::system_clock::time_point t);
// Whole Unix seconds of a time point, rounded toward negative infinity.
long long unixSeconds(std::chrono::system_clock::time_point t);

}  // namespace kelloma
