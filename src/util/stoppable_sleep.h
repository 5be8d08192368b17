// A wait of a set length that a stop request cuts short, for the polls and periods of background
// tasks.
#pragma once

#include <chrono>
#include <stop_token>

namespace kelloma {

// Sleeps for d unless stop fires first; false when it fired (before or during the sleep).
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace kelloma
