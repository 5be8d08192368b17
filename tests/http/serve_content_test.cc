// serveContent over real HTTP: ranges, conditional requests and content types.
#include "http/serve_content.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/reply.h"
#include "platform/fs_path.h"
#include "support/file_edits.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

using testing::httpRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kModUnix = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('A' + i % 26));
    // Every file is served under its own name; "?name=" overrides the name the type comes from,
    // "?mod=" the file's time.
    router.handle("/file", [this](const Request& req, Response& w) {
      std::string path = tmp.sub(req.queryValue("f"));
      auto file = ReadOnlyFile::open(path);
      if (!file) {
        writeError(w, 404, "not found");
        return;
      }
      int64_t size = file->info()->Size;
      std::string name =
          req.queryValue("name").empty() ? req.queryValue("f") : req.queryValue("name");
      int64_t modUnix =
          req.queryValue("mod").empty() ? kModUnix : std::stoll(req.queryValue("mod"));
      serveContent(req, w, std::make_shared<ReadOnlyFile>(std::move(*file)), size, modUnix, name);
    });
    tmp.write("film.mp4", content);
    server = std::move(HttpServer::listen("127.0.0.1:0").value());
    port = server->localPort();
    serving = std::thread([this] { (void)server->serve(router); });
  }
  void TearDown() override {
    server->close();
    serving.join();
  }
  testing::HttpReply get(const std::string& target, const Headers& headers = {},
                         const std::string& method = "GET") {
    return httpRequest(port, method, target, "", headers);
  }

  testing::TempDir tmp;
  std::string content;
  Router router;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
};

TEST_F(ServeContentTest, WholeFileAndSingleRanges) {
  auto whole = get("/file?f=film.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  struct Case {
    const char* range;
    int64_t start, length;
  } cases[] = {
      {"bytes=100-199", 100, 100}, {"bytes=990-", 990, 10},      {"bytes=-5", 995, 5},
      {"bytes=0-0", 0, 1},         {"bytes=900-5000", 900, 100}, {"bytes=-5000", 0, 1000},
      {"bytes= 10 - 19 ", 10, 10},
  };
  for (const auto& c : cases) {
    auto r = get("/file?f=film.mp4", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.body, content.substr(c.start, c.length)) << c.range;
    EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                             std::to_string(c.start + c.length - 1) + "/1000")
        << c.range;
  }
}

TEST_F(ServeContentTest, UnsatisfiableAndMalformedRangesGive416) {
  for (const char* range : {"bytes=1000-", "bytes=5000-6000", "bytes=200-100", "bytes=x-5",
                            "items=0-5", "bytes=-", "bytes=--5", "bytes=5"}) {
    auto r = get("/file?f=film.mp4", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */1000") << range;
  }
}

// A range list that names no range at all asks for nothing in particular: the whole file.
TEST_F(ServeContentTest, EmptyRangeListsGiveTheWholeFile) {
  for (const char* range : {"bytes=", "bytes= , , ,", "bytes=,", "bytes=  "}) {
    auto r = get("/file?f=film.mp4", {{"Range", range}});
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, content) << range;
    EXPECT_EQ(r.header("Content-Range"), "") << range;
  }
}

TEST_F(ServeContentTest, SeveralRangesComeAsMultipart) {
  auto r = get("/file?f=film.mp4", {{"Range", "bytes=0-9,500-509"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  std::string expected =
      "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      content.substr(0, 10) + "\r\n--" + boundary +
      "\r\nContent-Range: bytes 500-509/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      content.substr(500, 10) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  // Overlapping ranges that add up to more than the file get the whole file.
  auto greedy = get("/file?f=film.mp4", {{"Range", "bytes=0-999,0-999"}});
  EXPECT_EQ(greedy.status, 200);
  EXPECT_EQ(greedy.body, content);
}

TEST_F(ServeContentTest, ConditionalRequests) {
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  auto notModified = get("/file?f=film.mp4", {{"If-Modified-Since", same}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(notModified.header("Content-Type"), "");
  EXPECT_EQ(get("/file?f=film.mp4", {{"If-Modified-Since", before}}).status, 200);
  EXPECT_EQ(get("/file?f=film.mp4", {{"If-Modified-Since", "garbage"}}).status, 200);
  EXPECT_EQ(get("/file?f=film.mp4", {{"If-Unmodified-Since", before}}).status, 412);
  EXPECT_EQ(get("/file?f=film.mp4", {{"If-Unmodified-Since", same}}).status, 200);
  // If-Range: the range holds only while the date matches the file's.
  auto kept = get("/file?f=film.mp4", {{"Range", "bytes=0-1"}, {"If-Range", same}});
  EXPECT_EQ(kept.status, 206);
  auto dropped = get("/file?f=film.mp4", {{"Range", "bytes=0-1"}, {"If-Range", before}});
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body.size(), 1000u);
  auto etag = get("/file?f=film.mp4", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}});
  EXPECT_EQ(etag.status, 200);
  // The other date forms of HTTP.
  EXPECT_EQ(parseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), std::optional<int64_t>(kModUnix));
  EXPECT_EQ(parseHTTPDate("Tue Nov 14 22:13:20 2023"), std::optional<int64_t>(kModUnix));
}

// A file dated before 1970 is dated like any other; one without a date HTTP can spell (the epoch
// stands for an unknown time) has no Last-Modified, and no date condition holds against it.
TEST_F(ServeContentTest, DateConditionsNeedADatedFile) {
  const std::string old = "Mon, 01 Jan 1601 00:00:00 GMT";
  const std::string in1960 = "Fri, 01 Jan 1960 00:00:00 GMT";
  auto dated = get("/file?f=film.mp4&mod=-315619200", {{"If-Modified-Since", in1960}});
  EXPECT_EQ(dated.status, 304);
  EXPECT_EQ(dated.header("Last-Modified"), in1960);
  for (const char* mod : {"0", "253402300800", "-62135596801"}) {
    std::string target = std::string("/file?f=film.mp4&mod=") + mod;
    auto plain = get(target);
    EXPECT_EQ(plain.status, 200) << mod;
    EXPECT_EQ(plain.header("Last-Modified"), "") << mod;
    EXPECT_EQ(get(target, {{"If-Modified-Since", in1960}}).status, 200) << mod;
    EXPECT_EQ(get(target, {{"If-Unmodified-Since", old}}).status, 200) << mod;
    auto range = get(target, {{"Range", "bytes=0-1"}, {"If-Range", old}});
    EXPECT_EQ(range.status, 200) << mod;
    EXPECT_EQ(range.body, content) << mod;
  }
}

// The dates of conditional requests come from clients: every form HTTP allows is read the same on
// every system, and anything else is no date at all (so the condition is ignored).
TEST(HTTPDateTest, FormsAndMalformedDates) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", kModUnix},
      {"tue, 14 nov 2023 22:13:20 GMT", kModUnix},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kModUnix},
      {"Tue Nov 14 22:13:20 2023", kModUnix},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT trailing", std::nullopt},
      {"Tue, 31 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 29 Feb 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Foo 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:60:20 GMT", std::nullopt},
      {"Xyz, 14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 00 Nov 2023 22:13:20 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
  }
  EXPECT_EQ(parseHTTPDate(std::string_view("Tue, 14 Nov 2023 22:13:20 GMT\0x", 31)), std::nullopt);
}

// File times reach far beyond the years a C runtime converts (1601 for a zeroed FILETIME, before
// 1970 from copy tools, past 3000 from damaged media): every year HTTP's four digits can spell is
// written, and reads back as the same time; the rest are none.
TEST(HTTPDateTest, EveryYearFromOneToNineThousandNineHundredNinetyNine) {
  struct Case {
    int64_t unixSeconds;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {-62135596801, std::nullopt},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {-11644473600, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {-315619200, "Fri, 01 Jan 1960 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kModUnix, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {9223372800, "Sat, 12 Apr 2262 00:00:00 GMT"},
      {35659353600, "Mon, 01 Jan 3100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = formatHTTPDate(c.unixSeconds);
    EXPECT_EQ(text, c.want) << c.unixSeconds;
    if (text) {
      EXPECT_EQ(parseHTTPDate(*text), std::optional<int64_t>(c.unixSeconds)) << *text;
    }
  }
}

TEST_F(ServeContentTest, HeadSendsHeadersOnly) {
  auto r = get("/file?f=film.mp4", {{"Range", "bytes=10-19"}}, "HEAD");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_EQ(r.body, "");
}

TEST_F(ServeContentTest, ContentTypes) {
  tmp.write("notes.bin", "hello, plain text\n");
  tmp.write("pic.dat", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0'));
  tmp.write("raw.dat", std::string("\x00\x01\x02\x03", 4));
  // Pages and scripts lying in a media folder, by name or by their first bytes.
  tmp.write("evil.html", "<html><script>alert(1)</script></html>");
  tmp.write("readme.nfo", "<html><body><script>alert(1)</script>");
  tmp.write("feed.dat", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  tmp.write("doc.dat", "%PDF-1.4 ");
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/file?f=film.mp4&name=FILM.MKV", "video/x-matroska"},
      {"/file?f=film.mp4&name=clip.ts", "video/mp2t"},
      {"/file?f=film.mp4&name=a.WMV", "video/x-ms-wmv"},
      {"/file?f=film.mp4&name=a.m4v", "video/x-m4v"},
      {"/file?f=notes.bin", "text/plain; charset=utf-8"},
      {"/file?f=pic.dat", "image/png"},
      {"/file?f=raw.dat", "application/octet-stream"},
      {"/file?f=evil.html", "application/octet-stream"},
      {"/file?f=evil.html&name=EVIL.HTM", "application/octet-stream"},
      {"/file?f=readme.nfo", "application/octet-stream"},
      {"/file?f=feed.dat", "application/octet-stream"},
      {"/file?f=doc.dat", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target).header("Content-Type"), c.type) << c.target;
}

// A file's reply head is held back to leave with the file's first bytes: whatever the body, the
// head must not stay behind waiting for bytes that never come.
TEST_F(ServeContentTest, EveryFileReplyArrivesWhole) {
  tmp.write("empty.mp4", "");
  struct Case {
    const char* target;
    const char* range;
    int status;
    const char* ending;            // what the body ends with
    std::optional<size_t> length;  // of the body, where the test knows it
  } cases[] = {
      {"/file?f=empty.mp4", "", 200, "", 0},
      {"/file?f=film.mp4", "", 200, "JKL", 1000},
      {"/file?f=film.mp4", "bytes=999-", 206, "L", 1},
      {"/file?f=film.mp4", "bytes=0-0,5-9", 206, "--\r\n", std::nullopt},  // closing boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    Headers headers;
    if (*c.range) headers.emplace_back("Range", c.range);
    auto r =
        testing::httpRequestWithin(std::chrono::seconds(30), port, "GET", c.target, "", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.ends_with(c.ending)) << r.body;
    if (c.length) EXPECT_EQ(r.body.size(), *c.length);
  }
}

TEST_F(ServeContentTest, RangesInTheMiddleOfAHugeSparseFile) {
  std::string path = tmp.sub("huge.mkv");
  std::filesystem::resize_file(fsPath(tmp.write("huge.mkv", "")), int64_t(3) << 30);
  testing::writeAt(path, int64_t(2) << 30, "MARK");
  auto r = get("/file?f=huge.mkv", {{"Range", "bytes=2147483648-2147483651"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "MARK");
  EXPECT_EQ(r.header("Content-Range"), "bytes 2147483648-2147483651/3221225472");
}

}  // namespace
}  // namespace kelloma
