// Waiting for the real server's foreground subtitle job over HTTP.
#pragma once

#include <nlohmann/json.hpp>

namespace kelloma::testing {

// Polls "/api/subs/job" until the job no longer runs and returns its state; gives up after a
// minute (a hung job) and returns the last state seen, or null when the server stopped answering.
nlohmann::json waitForJob(int port);

}  // namespace kelloma::testing
