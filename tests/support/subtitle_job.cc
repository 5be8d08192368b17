/*
 * Polls the server's job endpoint every 20 ms, within a time limit.
 */
#include "support/subtitle_job.h"

#include <chrono>
#include <thread>

#include "support/http_client.h"

namespace kelloma::testing {

nlohmann::json waitForJob(int port) {
  nlohmann::json job;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    auto r = httpGet(port, "/api/subs/job");
    // With exceptions off, a malformed body parses to a discarded value, which is no object and so
    // ends in null below.
    nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || !reply.is_object()) return nullptr;
    job = reply["job"];
    if (!job.value("running", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return job;
}

}  // namespace kelloma::testing
