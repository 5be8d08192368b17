// The dashboard's endpoints, the page and the headset's network sources against the real server.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kelloma {
namespace {

using testing::httpGet;
using testing::httpPost;
using testing::httpRequest;

// Starts a real server process for each test, with its own home folder and a small library, and
// talks to it over HTTP only. What a test changes in config, autostart or log therefore never
// reaches the next one.
class AdminHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two visible videos and one in a hidden folder, so the expected count is 2. Their content is
    // a single letter: counting needs no playable file.
    lib.write("movies/a.mp4", "x");
    lib.write("movies/sub/b.mkv", "x");
    lib.write("movies/.hidden/c.mp4", "x");
    lib.mkdir("empty");
    json cfg{{"hostName", "Den"},
             {"roots",
              json::array({{{"id", "movies"}, {"label", "Movies"}, {"dir", lib.sub("movies")}}})}};
    home = tmp.mkdir("home");
    // Must be in place before the process starts, since the server takes its name and roots from
    // it.
    tmp.write("home/.local/share/kelloma/config.json", cfg.dump());
    testing::ServerProcess::Options opts;
    opts.home = home;
    // Autostart entries land in the temporary home; nothing opens a real file manager.
    opts.env = {{"XDG_CONFIG_HOME", home + "/.config"}, {"DISPLAY", ""}, {"BROWSER", "true"}};
    server = std::make_unique<testing::ServerProcess>(opts);
  }
  int port() const { return server->port(); }
  // Reports a failed request and returns null JSON, so the plain text of an error reply is never
  // parsed.
  json status() {
    auto r = httpGet(port(), "/api/admin/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Searches the whole log in a status reply, because a change's line need not be the last one.
  static bool hasLog(const json& st, const std::string& msg) {
    for (const auto& l : st["logs"]) {
      if (l["msg"] == msg) return true;
    }
    return false;
  }

  testing::TempDir tmp;
  testing::TempDir lib;
  std::string home;
  // A pointer, because the process can start only once SetUp has written the config. As the last
  // member it is destroyed first, before the folders it uses.
  std::unique_ptr<testing::ServerProcess> server;
};

TEST_F(AdminHttpTest, PageAndUnknownPaths) {
  auto page = httpGet(port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<title>Kelloma Server</title>"), std::string::npos);
  // The page goes to any caller, even one a cross-site page sends.
  auto cross = httpRequest(port(), "GET", "/", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 200);
  // Neither the usual second name of the page nor the bare prefix of the admin endpoints has a
  // route of its own.
  for (const char* path : {"/favicon.ico", "/index.html", "/api/admin"}) {
    auto r = httpGet(port(), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(AdminHttpTest, StatusCountsRootsAndReportsTheServer) {
  auto r = httpGet(port(), "/api/admin/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  json st = json::parse(r.body);
  EXPECT_EQ(st["hostName"], "Den");
  // The port the process really listens on, as the test harness knows it.
  EXPECT_EQ(st["port"], port());
  EXPECT_EQ(st["discoveryPort"], 13399);
  ASSERT_FALSE(st["lanUrls"].empty());
  // The address depends on the machine, so only the port at its end is checked.
  EXPECT_TRUE(st["lanUrls"][0].get<std::string>().ends_with(":" + std::to_string(port())));
  EXPECT_EQ(st["totalVideos"], 2);
  ASSERT_EQ(st["roots"].size(), 1u);
  // How the index keeps the root depends on how far its first walk has come.
  json root = st["roots"][0];
  EXPECT_TRUE(root["index"] == "rebuilding" || root["index"] == "watching") << root;
  // With the varying member taken out, the rest is compared as a whole, which also catches members
  // that should not be there.
  root.erase("index");
  EXPECT_EQ(root, json({{"id", "movies"},
                        {"label", "Movies"},
                        {"dir", lib.sub("movies")},
                        {"exists", true},
                        {"videoCount", 2}}));
  EXPECT_EQ(st["autostart"], false);
  EXPECT_EQ(st["autostartSupported"], true);
  EXPECT_EQ(st["browseSupported"], true);
  // Asking for the status does not turn the caller into a client.
  EXPECT_EQ(st["client"], json({{"ip", ""}, {"seenAgoSec", 0}, {"connected", false}}));
  EXPECT_TRUE(st["networkSources"].is_array());
}

// Follows one server through adding a root, two refusals, a folder that vanishes and a removal;
// the counts and indexes in each step rest on the steps before it.
TEST_F(AdminHttpTest, RootsAddRemoveAndTheirErrors) {
  // The spaces around the folder are deliberate: the log line checked below shows the path without
  // them.
  auto added =
      httpPost(port(), "/api/admin/roots",
               json({{"label", "Empty One"}, {"dir", " " + lib.sub("empty") + " "}}).dump());
  ASSERT_EQ(added.status, 200) << added.body;
  json st = json::parse(added.body);
  ASSERT_EQ(st["roots"].size(), 2u);
  // The id comes from the label, lower-cased and with the space as an underscore: "Empty One"
  // gives empty_one.
  EXPECT_EQ(st["roots"][1]["id"], "empty_one");
  EXPECT_EQ(st["roots"][1]["videoCount"], 0);
  EXPECT_TRUE(hasLog(st, "已添加目录「Empty One」(" + lib.sub("empty") + ")"));

  // Validation messages come from the roots module, as 400.
  auto dup = httpPost(port(), "/api/admin/roots", json({{"dir", lib.sub("empty")}}).dump());
  // Sent without a label, so its name differs from that of the existing root; it is the folder
  // that makes it a duplicate.
  EXPECT_EQ(dup.status, 400);
  EXPECT_FALSE(dup.body.empty());
  auto missing = httpPost(port(), "/api/admin/roots", json({{"dir", lib.sub("nope")}}).dump());
  EXPECT_EQ(missing.status, 400);

  // A root whose folder disappears still lists, unavailable and empty.
  std::filesystem::remove_all(lib.sub("movies"));
  st = status();
  // Read once, with no polling: the first status after the deletion must already show the folder
  // as gone.
  EXPECT_EQ(st["roots"][0]["exists"], false);
  EXPECT_EQ(st["roots"][0]["videoCount"], 0);
  EXPECT_EQ(st["totalVideos"], 0);

  // The id arrives as " empty_one " once decoded and has to be trimmed before it is looked up.
  auto removed = httpRequest(port(), "DELETE", "/api/admin/roots?id=%20empty_one%20");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The root left over is movies, which stays in the config although its folder no longer exists.
  EXPECT_EQ(json::parse(removed.body)["roots"].size(), 1u);

  // A missing id and one that was just removed get the same 404, while a method the endpoint
  // doesn't take gets 405.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"DELETE", "/api/admin/roots", 404, "未找到该目录\n"},
      {"DELETE", "/api/admin/roots?id=empty_one", 404, "未找到该目录\n"},
      {"GET", "/api/admin/roots", 405, "method not allowed\n"},
      {"PUT", "/api/admin/roots", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// Each handler has its own wording for a body it can't read. Valid JSON of the wrong shape, such
// as a list or a number for dir, gets the same reply as broken JSON; a readable body with a bad
// value gets a message about that value.
TEST_F(AdminHttpTest, MalformedBodiesGetTheirHandlersMessages) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"/api/admin/roots", "", 400, "请求格式错误\n"},
      {"/api/admin/roots", "{", 400, "请求格式错误\n"},
      {"/api/admin/roots", "[1,2]", 400, "请求格式错误\n"},
      {"/api/admin/roots", R"({"dir": 5})", 400, "请求格式错误\n"},
      {"/api/admin/network-sources", "", 400, "invalid json\n"},
      {"/api/admin/network-sources", "nonsense", 400, "invalid json\n"},
      {"/api/admin/network-sources", R"({"kind": "smb", "host": ["x"]})", 400, "invalid json\n"},
      {"/api/admin/network-sources", R"({"kind": "ftp", "host": "h"})", 400,
       "unsupported protocol: ftp\n"},
      {"/api/admin/network-sources", R"({"kind": "smb", "host": "  "})", 400,
       "host or URL is required\n"},
      {"/api/admin/settings", "", 400, "请求格式错误\n"},
      {"/api/admin/settings", "\"text\"", 400, "请求格式错误\n"},
      {"/api/admin/settings", R"({"hostName": 3})", 400, "请求格式错误\n"},
      {"/api/admin/settings", R"({"autostart": "yes"})", 400, "请求格式错误\n"},
      {"/api/admin/open-folder", "", 400, "bad request\n"},
      {"/api/admin/open-folder", "{]", 400, "bad request\n"},
      {"/api/admin/open-folder", R"({"id": true})", 400, "bad request\n"},
      {"/api/admin/open-folder", R"({"id": "nope"})", 404, "not found\n"},
  };
  // Full bodies are compared, trailing newline included, so rewording a message in a handler
  // breaks its row.
  for (const auto& c : cases) {
    auto r = httpPost(port(), c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  // Nothing changed.
  json st = status();
  EXPECT_EQ(st["hostName"], "Den");
  EXPECT_EQ(st["roots"].size(), 1u);
  EXPECT_TRUE(st["networkSources"].empty());
}

// These endpoints share one reply for a wrong method, whichever method it is.
TEST_F(AdminHttpTest, PostOnlyEndpointsRefuseOtherMethods) {
  for (const char* path : {"/api/admin/settings", "/api/admin/browse", "/api/admin/open-folder",
                           "/api/admin/rescan"}) {
    for (const char* method : {"GET", "DELETE"}) {
      auto r = httpRequest(port(), method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, "POST required\n") << method << " " << path;
    }
  }
  // This endpoint takes DELETE as well as POST, so its refusal has a different text.
  auto r = httpRequest(port(), "GET", "/api/admin/network-sources");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
}

// Adds a source with a password and follows that password through three places: absent from the
// dashboard's status, readable in the headset's list, and protected in the config file.
TEST_F(AdminHttpTest, NetworkSourceSecretsStayOutOfTheStatus) {
  auto added = httpPost(port(), "/api/admin/network-sources",
                        json({{"id", "ignored"},
                              {"kind", "SMB"},
                              {"host", "192.168.1.10"},
                              {"share", "/media/"},
                              {"username", "alice"},
                              {"password", "s3cret pass"}})
                            .dump());
  ASSERT_EQ(added.status, 200) << added.body;
  // Searches the entire reply, so the password can't hide in a log line or another member either.
  EXPECT_EQ(added.body.find("s3cret"), std::string::npos);
  json st = json::parse(added.body);
  ASSERT_EQ(st["networkSources"].size(), 1u);
  json src = st["networkSources"][0];
  // Kind and share are stored in a normal form: "SMB" becomes smb and "/media/" becomes media.
  EXPECT_EQ(src["kind"], "smb");
  EXPECT_EQ(src["share"], "media");
  EXPECT_EQ(src["username"], "alice");
  // The status says only whether a secret is set, through these two flags.
  EXPECT_EQ(src["hasPassword"], true);
  EXPECT_EQ(src["hasApiKey"], false);
  EXPECT_FALSE(src.contains("password"));
  EXPECT_FALSE(src.contains("path"));
  std::string id = src["id"];
  // The server makes the id itself; the one sent in the request is dropped.
  EXPECT_TRUE(id.starts_with("net_smb_")) << id;

  auto headset = httpGet(port(), "/api/network-sources");
  ASSERT_EQ(headset.status, 200);
  EXPECT_EQ(headset.header("Cache-Control"), "no-store");
  // Members keep the stored order, secrets included, empty ones left out.
  EXPECT_NE(
      headset.body.find(R"("id":")" + id +
                        R"(","kind":"smb","label":"192.168.1.10/media","host":"192.168.1.10",)"
                        R"("share":"media","username":"alice","password":"s3cret pass"})"),
      std::string::npos)
      << headset.body;
  // Parsed as well, because the text search above fixes the order of the members while these
  // checks look at single values.
  json sources = json::parse(headset.body)["sources"];
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["password"], "s3cret pass");
  EXPECT_EQ(sources[0]["username"], "alice");
  EXPECT_EQ(sources[0]["id"], id);
  // The config file holds the password protected, never in the clear.
  std::ifstream in(server->dataDir() + "/config.json");
  // Read as raw text, so the search covers the whole file and not just the member meant for the
  // password.
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);

  // An unknown id and a missing one are both 404, and neither may remove the stored source.
  EXPECT_EQ(httpRequest(port(), "DELETE", "/api/admin/network-sources?id=nope").status, 404);
  EXPECT_EQ(httpRequest(port(), "DELETE", "/api/admin/network-sources").body, "not found\n");
  auto removed = httpRequest(port(), "DELETE", "/api/admin/network-sources?id=" + id);
  ASSERT_EQ(removed.status, 200);
  EXPECT_TRUE(json::parse(removed.body)["networkSources"].empty());
  // The headset's list follows the removal at once and stays a list when it is empty.
  EXPECT_EQ(json::parse(httpGet(port(), "/api/network-sources").body)["sources"], json::array());
}

// Runs through renaming, switching autostart on and off, and a request that half fails. Each step
// builds on the name and the files left by the one before.
TEST_F(AdminHttpTest, SettingsRenameAndSwitchAutostart) {
  // An object without either setting is a valid request that changes nothing, unlike the empty
  // body, which gets 400.
  auto none = httpPost(port(), "/api/admin/settings", "{}");
  ASSERT_EQ(none.status, 200);
  json st;
  // Blank in any script: ASCII, ideographic (full-width) and no-break spaces.
  for (const char* name : {"   ", "\u3000\u3000", "\u00a0\u2003\t"}) {
    auto blank = httpPost(port(), "/api/admin/settings", json{{"hostName", name}}.dump());
    // A blank name is accepted and then ignored: the reply is 200 and the old name stays.
    ASSERT_EQ(blank.status, 200);
    st = json::parse(blank.body);
    EXPECT_EQ(st["hostName"], "Den") << name;
  }
  // The last blank reply holds the log of all three attempts. Only the fixed start of the line is
  // searched for, since the name would follow it.
  for (const auto& l : st["logs"]) {
    EXPECT_EQ(l["msg"].get<std::string>().find("已更新服务端名称"), std::string::npos);
  }
  st = json::parse(
      httpPost(port(), "/api/admin/settings", R"({"hostName": "\u3000客厅 PC\u3000"})").body);
  // Wide spaces are trimmed at both ends, but the ordinary space inside the name stays.
  EXPECT_EQ(st["hostName"], "客厅 PC");
  EXPECT_TRUE(hasLog(st, "已更新服务端名称为「客厅 PC」"));

  // The member's name is matched without regard to case, so HOSTNAME sets hostName.
  auto renamed = httpPost(port(), "/api/admin/settings", R"({"HOSTNAME": "  Living Room  "})");
  ASSERT_EQ(renamed.status, 200);
  st = json::parse(renamed.body);
  EXPECT_EQ(st["hostName"], "Living Room");
  EXPECT_TRUE(hasLog(st, "已更新服务端名称为「Living Room」"));

  auto on = httpPost(port(), "/api/admin/settings", R"({"autostart": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  st = json::parse(on.body);
  EXPECT_EQ(st["autostart"], true);
  EXPECT_TRUE(hasLog(st, "已开启 Windows 开机自启"));
  // The switch is more than a flag in the config: it creates this entry below the XDG_CONFIG_HOME
  // set in SetUp.
  EXPECT_TRUE(std::filesystem::exists(home + "/.config/autostart/kelloma-server.desktop"));
  auto off = httpPost(port(), "/api/admin/settings", R"({"autostart": false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["autostart"], false);

  // An autostart failure answers 500 and keeps the rename made in the same request.
  std::filesystem::create_directories(home + "/.config/autostart/kelloma-server.desktop/blocked");
  // A folder with something in it now stands where the entry file belongs, so the file can't be
  // written. The rename is applied before that failure.
  auto failed =
      httpPost(port(), "/api/admin/settings", R"({"hostName": "Attic", "autostart": true})");
  EXPECT_EQ(failed.status, 500);
  // Only the start is fixed; the reason after it depends on the system.
  EXPECT_TRUE(failed.body.starts_with("设置开机自启失败: ")) << failed.body;
  // Asked for separately, because the 500 reply carries an error text and no status.
  EXPECT_EQ(status()["hostName"], "Attic");
}

TEST_F(AdminHttpTest, OpenFolderRescanAndBrowse) {
  auto opened = httpPost(port(), "/api/admin/open-folder", R"({"id": "movies"})");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, "{\"ok\":true}\n");

  auto rescan = httpPost(port(), "/api/admin/rescan", "");
  ASSERT_EQ(rescan.status, 200);
  // The reply is a fresh status, so the line for this very request must already be in it.
  EXPECT_TRUE(hasLog(json::parse(rescan.body), "手动触发媒体库元信息扫描"));

  // Without a folder picker on this machine the browse fails with the picker's own message.
  auto browse = httpPost(port(), "/api/admin/browse", "");
  // With a picker installed the outcome depends on that program, so the test is skipped and not
  // failed.
  if (browse.status != 500) GTEST_SKIP() << "a folder picker is installed";
  // More than one character, so there is a message and not just a line end.
  EXPECT_GT(browse.body.size(), 1u);
}

// The same endpoints answer 403 or 200 depending on the headers alone; even an Origin on loopback
// is refused when its port is not the server's.
TEST_F(AdminHttpTest, CrossSiteRequestsAreRefused) {
  // Built at run time, because the Origin must carry the port of this server process.
  std::string own = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"POST", "/api/admin/roots", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/admin/settings", {{"Origin", "null"}}, 403},
      {"GET", "/api/admin/status", {{"Host", "rebind.evil.example:1339"}}, 403},
      {"POST", "/api/admin/rescan", {{"Origin", "http://127.0.0.1:9"}}, 403},
      {"GET", "/api/admin/status", {{"Origin", own}}, 200},
      {"POST", "/api/admin/rescan", {{"Origin", own}}, 200},
  };
  for (const auto& c : cases) {
    // A body only where the endpoint takes one.
    std::string body = c.method == std::string("POST") ? "{}" : "";
    auto r = httpRequest(port(), c.method, c.path, body, c.headers);
    // Reads the first header for the message, so each row needs at least one.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers[0].second;
    // Accepted requests return a status that varies, so only the refusals have a fixed text to
    // compare.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "localhost only\n");
    }
  }
  // The headset's endpoint is not an admin endpoint.
  EXPECT_EQ(httpRequest(port(), "GET", "/api/network-sources", "", {{"Origin", "http://x"}}).status,
            200);
  // Movies is still the only root, so the refused POST to the roots endpoint added nothing.
  EXPECT_EQ(status()["roots"].size(), 1u);
}

}  // namespace
}  // namespace kelloma
