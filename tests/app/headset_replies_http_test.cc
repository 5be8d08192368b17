// The JSON forms the headset parses, read as raw text from the real server: which lists are null
// and which are [] when they have no elements, and whole numbers written without a fraction.
#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "subtitles/sub_cache.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::httpPost;

class HeadsetRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json cfg{{"hostName", "Den"},
             {"roots", {{{"id", "movies"}, {"label", "Movies"}, {"dir", lib.mkdir("movies")}}}}};
    lib.mkdir("movies/Empty");
    lib.write("movies/Plain.mkv", "not really a video");
    lib.write("movies/Movie.empty.srt", "");
    lib.write("movies/Movie.mkv", "another video");
    lib.write("movies/Clip.mp4", "clip bytes");
    lib.write("movies/Half.mp4", "half bytes");
    lib.write("movies/Film/Film CD1.mp4", "part one");
    lib.write("movies/Film/Film CD2.mp4", "part two");
    std::string home = tmp.mkdir("home");
    tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
    testing::ServerProcess::Options opts;
    opts.home = home;
    server = std::make_unique<testing::ServerProcess>(opts);
  }
  std::string body(const std::string& target) {
    auto r = httpGet(server->port(), target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.body;
  }
  void postProgress(const std::string& path, int64_t progressMs, int64_t durationMs) {
    auto r = httpPost(server->port(), "/api/progress",
                      json{{"root", "movies"},
                           {"path", path},
                           {"progressMs", progressMs},
                           {"durationMs", durationMs}}
                          .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  testing::TempDir tmp;
  testing::TempDir lib;
  std::unique_ptr<testing::ServerProcess> server;
};

TEST_F(HeadsetRepliesTest, EmptyListsAreNullUnlessTheirReplyIsAlwaysAnArray) {
  // An AI cache whose source-language list is empty: the track is not listed, yet it loads.
  auto cache = cacheDirForFile(server->dataDir() + "/subs", lib.sub("movies/Movie.mkv"));
  ASSERT_TRUE(cache.ok());
  ASSERT_TRUE(writeFileAtomic(cache->Dir + "/cues.orig.json", "[]").ok());
  ASSERT_TRUE(writeFileAtomic(cache->Dir + "/cues.tr.en.json", "null").ok());

  struct Case {
    std::string target;
    std::string member;  // as it must appear in the raw reply
  } cases[] = {
      {"/api/list?root=movies&path=Empty", R"("entries":[])"},
      {"/api/list?root=movies&path=Empty&mode=flat", R"("entries":[])"},
      {"/api/recent", R"({"entries":[]})"},
      {"/api/network-sources", R"({"sources":[]})"},
      {"/api/admin/status", R"("networkSources":[])"},
      {"/api/subs?root=movies&path=Plain.mkv", R"({"tracks":null,)"},
      {"/api/subs/cues?root=movies&path=Movie.mkv&track=ai:orig", R"("cues":null})"},
      {"/api/subs/cues?root=movies&path=Movie.mkv&track=ai:tr:en", R"("cues":null})"},
      {"/api/subs/cues?root=movies&path=Movie.mkv&track=ext:Movie.empty.srt", R"("cues":null})"},
  };
  for (const auto& c : cases) {
    std::string text = body(c.target);
    EXPECT_NE(text.find(c.member), std::string::npos) << c.target << " gave " << text;
  }
}

TEST_F(HeadsetRepliesTest, WholeNumbersHaveNoFraction) {
  // Nothing here probes (the files are no videos), so durations come from the posted ones.
  postProgress("Clip.mp4", 15000, 600000);
  postProgress("Half.mp4", 15000, 12345);

  std::string flat = body("/api/list?root=movies&mode=flat");
  EXPECT_NE(flat.find(R"("durationSec":600,)"), std::string::npos) << flat;
  EXPECT_NE(flat.find(R"("durationSec":12.345,)"), std::string::npos) << flat;
  EXPECT_NE(flat.find(R"("partDurations":[0,0])"), std::string::npos) << flat;
  EXPECT_EQ(flat.find(".0,"), std::string::npos) << flat;

  std::string recent = body("/api/recent");
  EXPECT_NE(recent.find(R"("durationSec":600,)"), std::string::npos) << recent;
}

}  // namespace
}  // namespace kelloma
