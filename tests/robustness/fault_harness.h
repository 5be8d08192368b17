// Shared pieces of the fault tests: how often to repeat, a reproducible random source, checks
// that the files of a data directory are whole (and, from support/linux_only.h, a small tmpfs to
// run out of space on).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/linux_only.h"
#include "support/subtitle_job.h"

namespace kelloma::testing {

// How many times a fault loop runs: KELLOMA_FAULT_REPEATS when it holds a positive number, else
// 5. A robustness run raises it.
int faultRepeats();

// A random source seeded from KELLOMA_FAULT_SEED when set, else at random; the seed is recorded
// in the test's output so that a failing run can be repeated.
std::mt19937_64 faultRng();

// Every file under dir whose name ends in ".json", as "path: reason", that cannot be read or does
// not hold exactly one JSON value. Empty when all are whole.
std::vector<std::string> brokenJSONFiles(const std::string& dir);

// The JSON value in path; throws with the reason when it cannot be read or parsed.
nlohmann::json readJSONFile(const std::string& path);

// Every regular file under dir by its path relative to dir, with its content.
std::map<std::string, std::string> snapshotFiles(const std::string& dir);

// Paths relative to dir of every entry under it whose name begins with prefix.
std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix);

// The "subtitles" member of a config that runs the stand-in recognizer with the model file at
// modelPath and translates through the OpenAI-compatible stand-in at chatBaseURL.
nlohmann::json fakeEngineSubtitles(const std::string& modelPath, const std::string& chatBaseURL);

}  // namespace kelloma::testing
