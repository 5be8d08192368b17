/*
 * Helpers for tests that break things on purpose and then check what is left on disk. The two
 * environment readers fix how long a fault loop runs and which random numbers it sees. The
 * directory walkers share one pattern: a walk error lands in an error code and ends the loop
 * instead of throwing.
 */
#include "robustness/fault_harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/fake_engines.h"

namespace kelloma::testing {
namespace fs = std::filesystem;

int faultRepeats() {
  const char* v = std::getenv("KELLOMA_FAULT_REPEATS");
  if (v == nullptr) return 5;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // Rejects text without digits and trailing characters, so "20x" gives 5. A number too large for
  // long saturates in strtol and then meets the cap below.
  if (end == v || *end != '\0' || n < 1) return 5;
  return n > 100000 ? 100000 : static_cast<int>(n);
}

std::mt19937_64 faultRng() {
  uint64_t seed = 0;
  const char* v = std::getenv("KELLOMA_FAULT_SEED");
  if (v != nullptr && *v != '\0') {
    // Text without leading digits gives seed 0, not a random one.
    seed = std::strtoull(v, nullptr, 10);
  } else {
    std::random_device rd;
    // Two 32-bit draws fill the high and low halves of the seed.
    seed = (uint64_t(rd()) << 32) ^ rd();
  }
  ::testing::Test::RecordProperty("fault_seed", std::to_string(seed));
  std::printf("fault seed %llu (set KELLOMA_FAULT_SEED to repeat)\n",
              static_cast<unsigned long long>(seed));
  return std::mt19937_64(seed);
}

std::vector<std::string> brokenJSONFiles(const std::string& dir) {
  std::vector<std::string> broken;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string path = it->path().string();
    if (it->path().extension() != ".json") continue;
    auto text = readFile(path);
    if (!text) {
      broken.push_back(path + ": " + text.error().message());
      continue;
    }
    // Checks syntax without throwing; an empty file fails, and so does "{}{}", because of what
    // follows the first value.
    if (!nlohmann::json::accept(*text)) {
      broken.push_back(path + ": not one JSON value (" + std::to_string(text->size()) + " bytes)");
    }
  }
  // A missing dir is reported here, so it can't pass for a directory of whole files.
  if (ec) broken.push_back(dir + ": " + ec.message());
  return broken;
}

nlohmann::json readJSONFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) throw std::runtime_error(text.error().message());
  return nlohmann::json::parse(*text);  // throws with the reason
}

std::map<std::string, std::string> snapshotFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto text = readFile(it->path().string());
    // An unreadable file keeps its key, so it still differs from an absent one when snapshots are
    // compared.
    out[fs::relative(it->path(), dir).string()] = text ? *text : "<unreadable>";
  }
  return out;
}

std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Searching from position 0 only makes this a prefix test on the last path component;
    // directories match too.
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      out.push_back(fs::relative(it->path(), dir).string());
    }
  }
  return out;
}

nlohmann::json fakeEngineSubtitles(const std::string& modelPath, const std::string& chatBaseURL) {
  // Pairs that each begin with a string make nlohmann build an object, not an array, so callers
  // can replace single keys.
  return {{"asrEngine", "whisper_cpp"},  {"whisperBin", fakeProgram("whisper-cli")},
          {"whisperModel", modelPath},   {"sourceLang", "ja"},
          {"translateEnabled", true},    {"translateMode", "openai_http"},
          {"translateUrl", chatBaseURL}, {"translateModel", "m"},
          {"targetLang", "zh-CN"}};
}

}  // namespace kelloma::testing
