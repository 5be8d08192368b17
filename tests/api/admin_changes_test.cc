// The dashboard's changes of roots and network sources, through their handlers on a server built
// in the test: the activity-log lines and the probing of a new root's videos are the handlers'
// part of each change.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "api/admin_handlers.h"
#include "api/server.h"
#include "support/log_messages.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::logMessages;

// Calls the admin handlers directly on a server object, with no sockets and no router, so the
// tests can read the server's log, config and media cache after each change.
class AdminChangesTest : public ::testing::Test {
 protected:
  using HandlerFn = void (*)(Server&, const Request&, Response&);

  // Runs one handler to its end and returns the reply. The id goes in already decoded, and the
  // peer is a loopback address, as the admin endpoints require.
  Response call(HandlerFn h, const std::string& method, const std::string& body = "",
                const std::string& id = "") {
    Request req;
    req.method = method;
    req.body = body;
    if (!id.empty()) req.query["id"] = id;
    req.peer = "127.0.0.1:40000";
    Response w;
    h(s, req, w);
    return w;
  }
  Response addRoot(const std::string& label, const std::string& dir) {
    return call(handleAdminRoots, "POST", json{{"label", label}, {"dir", dir}}.dump());
  }

  testing::TempDir tmp;
  // Declared after tmp because its data folder lies inside it; members are destroyed in reverse,
  // so the server goes before the folder does.
  Server s{tmp.mkdir("data"), locateMediaTools()};
};

// The steps share one server and depend on their order: the duplicate is one only after the first
// add, and the removal needs that root to be there still.
TEST_F(AdminChangesTest, EachChangeLogsItsLineAndRefusalsLogNothing) {
  std::string films = tmp.mkdir("lib/Films");
  struct Step {
    const char* name;
    std::function<Response()> change;
    int status;
    std::string logged;  // empty: nothing logged
  };
  // With an empty label the root takes the folder's name, so "Films" gives the label Films and the
  // id films that the removal uses.
  const Step steps[] = {
      {"add root", [&] { return addRoot("", films); }, 200, "已添加目录「Films」(" + films + ")"},
      {"duplicate root", [&] { return addRoot("Again", films); }, 400, ""},
      {"missing root", [&] { return addRoot("", tmp.sub("nope")); }, 400, ""},
      {"remove unknown root", [&] { return call(handleAdminRoots, "DELETE", "", "nope"); }, 404,
       ""},
      {"remove root", [&] { return call(handleAdminRoots, "DELETE", "", "films"); }, 200,
       "已移除目录「Films」"},
      {"add source",
       [&] {
         // Spaces around the kind and slashes around the share are trimmed, hence [SMB] nas/Movies
         // in the log.
         return call(handleAdminNetworkSources, "POST",
                     R"({"kind":" SMB ","host":"nas","share":"/Movies/"})");
       },
       200, "已添加网络源 [SMB] nas/Movies"},
      {"unsupported source",
       [&] { return call(handleAdminNetworkSources, "POST", R"({"kind":"ftp","host":"nas"})"); },
       400, ""},
      {"remove unknown source",
       [&] { return call(handleAdminNetworkSources, "DELETE", "", "net_smb_x"); }, 404, ""},
  };
  for (const auto& step : steps) {
    // Comparing counts works while the log has room: once it holds its 60 lines, an added line no
    // longer changes the size.
    size_t before = logMessages(s.log).size();
    Response w = step.change();
    EXPECT_EQ(w.status, step.status) << step.name << ": " << w.body;
    auto logs = logMessages(s.log);
    if (step.logged.empty()) {
      EXPECT_EQ(logs.size(), before) << step.name;
    } else {
      // Exactly one new line; asserting it first also ensures that back() has something to return.
      ASSERT_EQ(logs.size(), before + 1) << step.name;
      EXPECT_EQ(logs.back(), step.logged) << step.name;
    }
  }

  auto sources = s.config.snapshotNetworkSources();
  ASSERT_EQ(sources.size(), 1u);
  // The source's id is generated, so it is read back from the config here and can't stand in the
  // table above.
  Response removed = call(handleAdminNetworkSources, "DELETE", "", sources[0].ID);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(logMessages(s.log).back(), "已移除网络源 [SMB] nas/Movies");
}

// A new root's videos are probed in the background, and removing the root keeps what was probed.
TEST_F(AdminChangesTest, NewRootsVideosGetProbedAndRemovalKeepsTheirCache) {
  // ffmpeg makes the clip and ffprobe reads it, so both must be installed.
  ASSERT_FALSE(s.tools.ffprobe.empty() || s.tools.ffmpeg.empty());
  std::string dir = tmp.mkdir("clips");
  testing::makeVideo(dir + "/clip.mp4", 1, 64, 48);

  ASSERT_EQ(addRoot("Clips", dir).status, 200);
  // The probe runs beside the test, so the result is polled for up to 20 seconds and the loop ends
  // as soon as it appears.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<VideoMeta> meta;
  while (!meta && std::chrono::steady_clock::now() < until) {
    // The cache key is the root's id, here the label in lower case, followed by the path within
    // the root.
    meta = s.media.cachedMeta("clips/clip.mp4");
    if (!meta) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(meta) << "the new root was not probed";
  EXPECT_EQ(meta->Width, 64);

  ASSERT_EQ(call(handleAdminRoots, "DELETE", "", "clips").status, 200);
  EXPECT_FALSE(s.config.getRoot("clips"));
  // The root is gone from the config while its entry can still be found under the old key.
  EXPECT_TRUE(s.media.cachedMeta("clips/clip.mp4"));
}

}  // namespace
}  // namespace kelloma
