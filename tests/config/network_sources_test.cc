/*
 * Checks how network sources are cleaned, numbered and kept by the store. The plain tests call
 * normalizeNetworkSource and networkSourceID directly with fixed inputs, so they can expect exact
 * strings. The fixture tests go through ConfigStore and look at a change from two sides: the
 * snapshot held in memory and the configuration file decoded again from disk. The store picks the
 * number in an ID itself, so those tests match a pattern or reuse the returned ID.
 */
#include "config/network_sources.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/config_file.h"
#include "config/config_store.h"
#include "platform/file_io.h"
#include "support/temp_dir.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

NetworkSource source(std::string kind, std::string host, std::string share = "",
                     std::string label = "") {
  NetworkSource n;
  n.Kind = std::move(kind);
  n.Host = std::move(host);
  n.Share = std::move(share);
  n.Label = std::move(label);
  return n;
}

TEST(NetworkSourceNormalize, Table) {
  struct Case {
    NetworkSource in;
    std::string kind, share, label;
  };
  // A given label wins once trimmed. Without one, smb with a share gets host/share, and the rest
  // get the upper-case kind and the host. The share " / " trims to nothing, so that row gives "SMB
  // · nas", while webdav leaves its share out of the label.
  const Case cases[] = {
      {source(" SMB ", "nas", "/Movies/"), "smb", "Movies", "nas/Movies"},
      {source("smb", " nas ", "\\\\Media\\Films\\/"), "smb", "Media\\Films", "nas/Media\\Films"},
      {source("smb", "nas", " / "), "smb", "", "SMB · nas"},
      {source("webdav", " 192.168.1.20 "), "webdav", "", "WEBDAV · 192.168.1.20"},
      {source("WebDAV", "h", "share"), "webdav", "share", "WEBDAV · h"},
      {source("Jellyfin", "http://h:8096", "", "  Home  "), "jellyfin", "", "Home"},
      {source("emby", "h", "", " \t"), "emby", "", "EMBY · h"},
      {source("\u3000Emby\u00a0", "\u3000家\u3000", "\u3000/电影/\u3000", "\u3000\u3000"), "emby",
       "电影", "EMBY · 家"},
      {source("smb", "nas", "", "\u2003書斎\u3000"), "smb", "", "書斎"},
  };
  for (const auto& c : cases) {
    auto r = normalizeNetworkSource(c.in);
    ASSERT_TRUE(r) << c.in.Kind << " " << r.error().message();
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Host, trimUnicodeSpace(c.in.Host));
    EXPECT_EQ(r->Share, c.share);
    EXPECT_EQ(r->Label, c.label);
  }
}

TEST(NetworkSourceNormalize, PathTrimmedCredentialsKept) {
  NetworkSource in = source("smb", "nas", "s");
  in.ID = "net_smb_1";
  in.Path = " /a/b\\ ";
  in.Username = " user ";
  in.Password = " p@ss ";
  in.ApiKey = " key ";
  auto r = normalizeNetworkSource(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "");
  EXPECT_EQ(r->Path, "a/b");
  EXPECT_EQ(r->Username, " user ");
  EXPECT_EQ(r->Password, " p@ss ");
  EXPECT_EQ(r->ApiKey, " key ");
}

TEST(NetworkSourceNormalize, Refusals) {
  // The message quotes the kind after trimming and lower-casing, so " FTP " is reported as "ftp".
  const std::pair<NetworkSource, const char*> cases[] = {
      {source("ftp", "h"), "unsupported protocol: ftp"},
      {source(" FTP ", "h"), "unsupported protocol: ftp"},
      {source("", "h"), "unsupported protocol: "},
      {source("smb2", "h"), "unsupported protocol: smb2"},
      {source("smb", ""), "host or URL is required"},
      {source("emby", " \n "), "host or URL is required"},
  };
  for (const auto& [in, message] : cases) {
    auto r = normalizeNetworkSource(in);
    ASSERT_FALSE(r) << in.Kind;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(NetworkSourceID, FormatAndCollisions) {
  // The number is the time modulo 1000000, here 456789. It is not padded, so 42 stays two digits.
  EXPECT_EQ(networkSourceID("smb", 1700000000123456789, {}), "net_smb_456789");
  EXPECT_EQ(networkSourceID("emby", 42, {}), "net_emby_42");
  NetworkSource taken = source("smb", "h");
  taken.ID = "net_smb_456789";
  EXPECT_EQ(networkSourceID("smb", 1700000000123456789, {taken}), "net_smb_456790");
  taken.ID = "net_smb_999999";
  // The search for a free number wraps: 999999 is taken, so the next one tried is 0.
  EXPECT_EQ(networkSourceID("smb", 999999, {taken}), "net_smb_0");
}

class NetworkSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { s.apply(false, "PC", {}, std::nullopt, {}); }
  // A missing or undecodable file reads as an empty list, so a test expecting entries fails on
  // their number.
  std::vector<NetworkSource> saved() const {
    auto text = readFile(s.configPath());
    if (!text) return {};
    auto cfg = decodeServerConfig(*text, SecretProtector(s.dataDir()));
    return cfg ? cfg->NetworkSources : std::vector<NetworkSource>{};
  }
  testing::TempDir tmp;
  // Declared after tmp because its initialiser uses tmp; destruction runs in reverse, so the store
  // goes before its directory.
  ConfigStore s{tmp.mkdir("data")};
};

TEST_F(NetworkSourcesTest, AddStoresAndSaves) {
  NetworkSource in = source(" SMB ", "nas", "/Movies/");
  // An ID sent by the caller must not survive; the store replaces it with a generated one.
  in.ID = "chosen-by-client";
  in.Password = "secret";
  auto r = s.addNetworkSource(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(RE2::FullMatch(r->ID, R"(net_smb_\d{1,6})")) << r->ID;
  EXPECT_EQ(r->Label, "nas/Movies");

  auto stored = s.snapshotNetworkSources();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, r->ID);
  auto file = saved();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].ID, r->ID);
  EXPECT_EQ(file[0].Password, "secret");
}

TEST_F(NetworkSourcesTest, RemoveKeepsOrder) {
  auto a = s.addNetworkSource(source("webdav", "a"));
  auto b = s.addNetworkSource(source("emby", "b", "", "Living room"));
  auto c = s.addNetworkSource(source("jellyfin", "c"));
  ASSERT_TRUE(a && b && c);

  auto removed = s.removeNetworkSource(b->ID);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Label, "Living room");
  auto left = s.snapshotNetworkSources();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, a->ID);
  EXPECT_EQ(left[1].ID, c->ID);
  EXPECT_EQ(saved().size(), 2u);
  EXPECT_FALSE(s.removeNetworkSource(b->ID));
}

TEST_F(NetworkSourcesTest, ConcurrentAdditionsNeverShareAnID) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // All additions are identical, so nothing but the number can tell their IDs apart.
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(s.addNetworkSource(source("smb", "nas")));
    });
  }
  for (auto& th : threads) th.join();
  auto all = s.snapshotNetworkSources();
  std::set<std::string> ids;
  for (const auto& n : all) ids.insert(n.ID);
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(ids.size(), all.size());
  // A save that wrote an older list after a newer one would leave fewer entries here than in
  // memory.
  EXPECT_EQ(saved().size(), all.size()) << "the file lost an addition";
}

}  // namespace
}  // namespace kelloma
