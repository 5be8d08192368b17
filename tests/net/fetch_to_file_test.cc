/*
 * Downloads from a real loopback server into a temporary file and checks what a caller gets back:
 * size, digest, progress reports and errors. The fixture counts how often the fetch asks for a
 * file, which shows that refused and stopped fetches never create one.
 */
#include "net/fetch_to_file.h"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/reply.h"
#include "platform/file_io.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// A real HTTP server on a loopback port serving a large body, an empty one and any status.
class FetchToFileTest : public ::testing::Test {
 protected:
  // The routes are registered before the server starts, so no request can meet a half-filled
  // router.
  void SetUp() override {
    router_.handle("/big", [](const Request&, Response& w) { w.body = std::string(kBig, 'x'); });
    router_.handle("/empty", [](const Request&, Response& w) { w.status = 200; });
    // The wanted status comes from the query, so one route serves all the refusal cases.
    router_.handle("/status", [](const Request& r, Response& w) {
      w.status = std::stoi(r.queryValue("code"));
      w.body = "status body";
    });
    server_.emplace(router_);
    base_ = server_->baseURL();
  }

  // Fetches path into the temporary folder, counting the files made and recording progress.
  Result<FetchedFile> fetch(const std::string& path, std::stop_token stop = {}) {
    FetchToFileRequest req;
    req.url = base_ + path;
    req.createFile = [this] {
      ++filesMade;
      return PrivateFile::create(tmp.path(), "fetch-", ".part");
    };
    req.progress = [this](int64_t received, int64_t announced) {
      progress.push_back({received, announced});
    };
    return fetchToFile(req, stop);
  }
  // An error while reading the folder gives false, so it fails the test instead of passing for an
  // empty folder.
  bool folderEmpty() {
    std::error_code ec;
    return std::filesystem::is_empty(tmp.path(), ec);
  }

  // The fixed digest in the first test belongs to a body of this length, so changing the piece
  // size means computing it anew.
  static constexpr size_t kBig = 5 * kFetchPieceSize / 2;  // two whole pieces and a half
  testing::TempDir tmp;
  int filesMade = 0;
  std::vector<std::pair<int64_t, int64_t>> progress;
  Router router_;
  // Members are destroyed in reverse order, so the server goes before the router it uses.
  std::optional<LoopbackServer> server_;  // after the router it serves
  std::string base_;
};

TEST_F(FetchToFileTest, BodyLandsInTheFileWithItsDigestAndPiecewiseProgress) {
  auto got = fetch("/big");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size, static_cast<int64_t>(kBig));
  auto text = readFile(got->file.path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::string(kBig, 'x'));
  EXPECT_EQ(got->sha256, "4e1fbfd6fc4d57b832d8bfc4ff005c91f67670c5d5305aedd17fc67fd12f6d24");
  ASSERT_GE(progress.size(), 3u) << "every piece reports";
  // The last report must name the full size both as received and as announced.
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{kBig, kBig}));
  // Each report must add something, but no more than one piece; two and a half pieces therefore
  // need at least three reports.
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_LE(progress[i].first - progress[i - 1].first, static_cast<int64_t>(kFetchPieceSize));
  }
}

TEST_F(FetchToFileTest, EmptyReplyGivesAnEmptyFileAndRefusalsLeaveNothing) {
  auto empty = fetch("/empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->size, 0);
  // The SHA-256 of no bytes at all.
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(filesMade, 1);

  struct Case {
    std::string path, error;
  } cases[] = {{"/status?code=404", "HTTP 404"},
               {"/status?code=503", "HTTP 503"},
               {"/status?code=302", "HTTP 302"}};
  for (const Case& c : cases) {
    // fetch only adds to the counter, so the file made for the empty reply must not carry over.
    filesMade = 0;
    auto got = fetch(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(filesMade, 0) << c.path << ": no file for a refused fetch";
  }
}

TEST_F(FetchToFileTest, StoppedFetchFailsAndMakesNoFile) {
  std::stop_source stop;
  // The stop precedes the call, so the result does not depend on timing.
  stop.request_stop();
  auto got = fetch("/big", stop.get_token());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(filesMade, 0);
  EXPECT_TRUE(folderEmpty());
}

}  // namespace
}  // namespace kelloma
