// Replays the saved fuzz corpora (fuzz/corpus/NAME) through the fuzz target bodies, so every
// input that once found new behaviour keeps being checked by the normal build and its
// sanitizers. A failed property aborts the test binary with the property's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_io.h"

// The target bodies are compiled here as well as into the libFuzzer binaries.
#include "../../fuzz/fuzz_targets.cc"

namespace kelloma {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::function<void(std::string_view)> run;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzCorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusReplay, EveryInputKeepsItsProperties) {
  fs::path dir = fs::path(KELLOMA_FAKES_DIR) / ".." / ".." / "fuzz" / "corpus" / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto data = readFile(entry.path().string());
    ASSERT_TRUE(data) << entry.path();
    SCOPED_TRACE(entry.path().string());
    GetParam().run(*data);
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzCorpusReplay,
    ::testing::Values(
        Target{"subtitles", fuzz::subtitles}, Target{"outside_replies", fuzz::outsideReplies},
        Target{"progress_body", fuzz::progressBody}, Target{"config_json", fuzz::configJSON},
        Target{"query", fuzz::query}, Target{"resolve_path", fuzz::resolvePathInput},
        Target{"part_stem", fuzz::partStem}, Target{"display_name", fuzz::displayName},
        Target{"range_header", fuzz::rangeHeader}, Target{"host_header", fuzz::hostHeader},
        Target{"http_requests", fuzz::httpRequests}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelloma
