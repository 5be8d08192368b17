/*
 * Checks how the configuration is loaded, cleaned up, saved and protected, using real files in
 * temporary folders. A ConfigStore reads config.json in loadOrInit, is changed through calls such
 * as apply and updateSubtitleConfig, and is checked both through its getters and through the JSON
 * on disk. To see what survives a restart, tests open another store on the same data directory.
 * Secrets are plain in memory but sealed in the file with a key kept in secret.key beside it, so
 * some tests spoil or remove that key between two stores.
 */
#include "config/config_store.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "support/linux_only.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// A config store whose data directory and home directory are fresh temporary folders.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Reads what is on disk, not what the store holds in memory.
  json storedConfig() { return json::parse(*readFile(s.configPath())); }

  testing::TempDir tmp;
  // Declaration order matters: the folder is made inside tmp, the variables take its path, and the
  // store comes last, so its search for default folders sees this home and not the user's.
  std::string home = tmp.mkdir("home");
  // The home folder: HOME on POSIX systems, the user profile on Windows.
  testing::ScopedEnv homeVar{"HOME", home};
  testing::ScopedEnv profileVar{"USERPROFILE", home};
  // The data folder starts empty, so loadOrInit acts as on a first run unless a test writes
  // data/config.json before it.
  ConfigStore s{tmp.mkdir("data")};
};

TEST_F(ConfigStoreTest, FirstRunFindsExistingDefaultFolders) {
  tmp.mkdir("home/Downloads");
  tmp.mkdir("home/Videos");
  s.loadOrInit("");
  json stored = storedConfig();
  ASSERT_EQ(stored["roots"].size(), 2u);
  EXPECT_EQ(stored["roots"][0]["id"], "downloads");
  EXPECT_EQ(stored["roots"][0]["dir"], home + "/Downloads");
  EXPECT_EQ(stored["roots"][1]["id"], "videos");
  EXPECT_EQ(stored["roots"][1]["label"], "Videos");
  // An empty list of network sources is left out of the file, not written as [].
  EXPECT_FALSE(stored.contains("networkSources"));
  EXPECT_EQ(stored["subtitles"]["autoPregen"], false);
  EXPECT_EQ(stored["subtitles"]["pauseOnFullscreen"], true);
  // With no name given the store finds one itself; it depends on the machine, so only its presence
  // is checked.
  EXPECT_FALSE(stored["hostName"].get<std::string>().empty());
  if (auto bits = testing::permissionBits(s.configPath())) {
    // Others may read this file, unlike the key file, because the secrets in it are sealed.
    EXPECT_EQ(*bits, 0644u);
  }
}

TEST_F(ConfigStoreTest, NameFlagSeedsOnlyAMissingName) {
  s.loadOrInit("Seeded");
  EXPECT_EQ(s.hostName(), "Seeded");
  tmp.write("data/config.json",
            R"({"hostName":"Saved","roots":[{"id":"a","label":"","dir":"/x/y/../films/"}]})");
  // A second store on the rewritten file: now a saved name exists and wins over the one passed in.
  ConfigStore again(s.dataDir());
  again.loadOrInit("Seeded");
  EXPECT_EQ(again.hostName(), "Saved");
  auto roots = again.snapshotRoots();
  ASSERT_EQ(roots.size(), 1u);
  // In "/x/y/../films/" the "y/.." cancels out and the final slash goes, giving "/x/films"; its
  // last part then stands in for the empty label.
  EXPECT_EQ(roots[0].Dir, "/x/films");
  EXPECT_EQ(roots[0].Label, "films");
  // A file without "subtitles" gets the defaults.
  EXPECT_EQ(again.subtitleConfig().LlamaModel, "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_TRUE(again.subtitleConfig().TranslateEnabled);
}

// Four of the six roots are dropped: one for an empty id, three for a directory that is ".", blank
// or holds a NUL. The explicit length 7 keeps that NUL in the string; without it the text would
// end at "/m/a", a valid directory.
TEST_F(ConfigStoreTest, RootsAreTrimmedCleanedAndBadOnesDropped) {
  s.apply(false, "  ",
          {{" a ", " A ", " /m/a/ "},
           {"", "x", "/m/x"},
           {"b", "", "."},
           {"c", "", "  "},
           {"n", "", std::string("/m/a\0/x", 7)},
           {"a", "dup", "/m/dup"}},
          std::nullopt, {});
  auto roots = s.snapshotRoots();
  // The list keeps both roots with the id "a"; only a lookup by id has to choose between them.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].ID, "a");
  EXPECT_EQ(roots[0].Label, "A");
  EXPECT_EQ(roots[0].Dir, "/m/a");
  EXPECT_EQ(s.getRoot("a")->Label, "dup");  // a later duplicate id wins in the map
  EXPECT_FALSE(s.getRoot("b").has_value());
  EXPECT_FALSE(s.getRoot("n").has_value());
}

// Full-width, no-break and em spaces count as blanks too. The second root has no id left after
// trimming and the third no directory, so both are dropped.
TEST_F(ConfigStoreTest, UnicodeBlanksAreTrimmedFromRootsAndTheHostName) {
  s.apply(false, "\u3000\u3000",
          {{"\u3000a\u00a0", "\u3000映画\u3000", "\u2003/m/a/\u3000"},
           {"\u3000", "x", "/m/x"},
           {"c", "", "\u3000\u3000"},
           {"d", "\u3000\u3000", "/m/Été"}},
          std::nullopt, {});
  auto roots = s.snapshotRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].ID, "a");
  EXPECT_EQ(roots[0].Label, "映画");
  EXPECT_EQ(roots[0].Dir, "/m/a");
  EXPECT_EQ(roots[1].Label, "Été");  // a label of full-width blanks is no label
  EXPECT_NE(s.hostName(), "\u3000\u3000");
  s.apply(false, "\u3000客厅\u3000", {}, std::nullopt, {});
  EXPECT_EQ(s.hostName(), "客厅");
}

TEST_F(ConfigStoreTest, UnparsableFileIsKeptAsideAndReplaced) {
  tmp.write("data/config.json", "{\"roots\": [oops");
  s.loadOrInit("");
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(s.dataDir())) {
    // The ending of the name is not known beforehand, so the folder is searched by prefix.
    if (e.path().filename().string().starts_with("config.json.broken-")) aside = pathText(e.path());
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(*readFile(aside), "{\"roots\": [oops");
  EXPECT_TRUE(storedConfig().is_object());
}

// An empty root list starts the search for default folders, as on a first run, but must not reset
// the rest of the file.
TEST_F(ConfigStoreTest, FileWithoutRootsKeepsItsOtherMembers) {
  tmp.mkdir("home/Movies");
  tmp.write("data/config.json",
            R"({"hostName":"Den","roots":[],"subtitles":{"sourceLang":"en"},
                "networkSources":[{"id":"n1","kind":"smb","label":"NAS","host":"nas"}]})");
  s.loadOrInit("");
  EXPECT_EQ(s.hostName(), "Den");
  EXPECT_EQ(s.subtitleConfig().SourceLang, "en");
  EXPECT_EQ(s.snapshotNetworkSources().size(), 1u);
  EXPECT_EQ(storedConfig()["roots"][0]["id"], "movies");
}

TEST_F(ConfigStoreTest, SecretsAreProtectedAtRestAndPlainInMemory) {
  // A hand-written file with plain secrets: read as they are, protected at the next write.
  tmp.write("data/config.json", R"({"hostName":"PC","roots":[{"id":"a","label":"A","dir":"/a"}],
      "subtitles":{"asrApiKey":"sk-asr-123","translateKey":"sk-tr-456"},
      "networkSources":[{"id":"n1","kind":"jellyfin","label":"J","host":"h",
                          "password":"pw-789","apiKey":"key-abc"}]})");
  s.loadOrInit("");
  EXPECT_EQ(s.subtitleConfig().ASRApiKey, "sk-asr-123");
  EXPECT_EQ(s.snapshotNetworkSources()[0].Password, "pw-789");
  s.save();
  std::string text = *readFile(s.configPath());
  // Searches the raw text, so a secret is found whichever member it leaked into.
  for (const char* secret : {"sk-asr-123", "sk-tr-456", "pw-789", "key-abc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  json stored = json::parse(text);
  EXPECT_TRUE(stored["subtitles"]["asrApiKey"].get<std::string>().starts_with(kProtectedPrefix));
  EXPECT_TRUE(
      stored["networkSources"][0]["apiKey"].get<std::string>().starts_with(kProtectedPrefix));
  if (auto bits = testing::permissionBits(s.dataDir() + "/secret.key")) {
    // Owner only: whoever reads this key can open the sealed values.
    EXPECT_EQ(*bits, 0600u);
  }

  // This store has only the files to go by, which shows that the sealed values can be opened again
  // with the saved key.
  ConfigStore reloaded(s.dataDir());
  reloaded.loadOrInit("");
  EXPECT_EQ(reloaded.subtitleConfig().TranslateKey, "sk-tr-456");
  EXPECT_EQ(reloaded.snapshotNetworkSources()[0].ApiKey, "key-abc");
}

// A key file this process cannot use must not cost the user the secrets protected with it: the
// key file stays, the stored texts stay in config.json through later saves, the process log says
// so once, and with the key file back in order every secret reads again.
TEST_F(ConfigStoreTest, SecretsTheKeyCannotReadAreKeptAsStored) {
  struct Case {
    const char* name;
    // Runs between two stores. A case that moves the good key to ".saved" also gets the final
    // check, which puts it back; the shortened key has no copy and skips that check.
    void (*spoil)(testing::TempDir& tmp, const std::string& keyPath);
  };
  const Case cases[] = {
      {"key file cut short",
       [](testing::TempDir&, const std::string& key) { std::filesystem::resize_file(key, 5); }},
      {"key file is a folder",
       [](testing::TempDir&, const std::string& key) {
         std::filesystem::rename(key, key + ".saved");
         std::filesystem::create_directory(key);
       }},
      {"key of another user",
       [](testing::TempDir& tmp, const std::string& key) {
         std::filesystem::rename(key, key + ".saved");
         (void)SecretProtector(tmp.mkdir("other")).protect("x");
         // A well-formed key that is simply the wrong one: protecting "x" above made it in the
         // other folder.
         std::filesystem::copy_file(tmp.sub("other/secret.key"), key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string data = dir.mkdir("data");
    std::string keyPath = data + "/secret.key";
    {
      // Writes the secrets while the key is still good. No save() is needed, as the changes reach
      // config.json by themselves, and the store is gone before the key is spoiled.
      ConfigStore first(data);
      first.apply(false, "PC", {{"a", "A", "/a"}}, std::nullopt,
                  {{"n1", "smb", "NAS", "nas", "", "", "me", "pw-789", ""}});
      SubtitleConfig keys;
      keys.ASRApiKey = "sk-asr-123";
      keys.TranslateKey = "sk-tr-456";
      (void)first.updateSubtitleConfig(keys);
    }
    json before = json::parse(*readFile(data + "/config.json"));
    c.spoil(dir, keyPath);
    // Empty stands for the folder case, which has no content to compare later.
    std::string keyBefore = std::filesystem::is_directory(keyPath) ? "" : *readFile(keyPath);

    ConfigStore s2(data);
    ::testing::internal::CaptureStderr();
    s2.loadOrInit("");
    std::string log = ::testing::internal::GetCapturedStderr();
    // An unreadable secret shows as empty, never as its sealed text.
    EXPECT_EQ(s2.subtitleConfig().ASRApiKey, "");
    EXPECT_EQ(s2.snapshotNetworkSources()[0].Password, "");
    size_t first = log.find("cannot be read");
    EXPECT_NE(first, std::string::npos) << log;
    // Three secrets are unreadable here, yet the message must appear once.
    EXPECT_EQ(log.find("cannot be read", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find(kProtectedPrefix), std::string::npos) << log;

    // Saves for other reasons keep every stored secret as it was, and the key file too.
    s2.apply(true, "Den", {{"a", "A", "/a"}}, s2.subtitleConfig(), s2.snapshotNetworkSources());
    // The apply above handed back the secrets as read, which is empty. Empty must therefore mean
    // "unchanged", or any unrelated save would wipe the stored texts.
    s2.save();
    json after = json::parse(*readFile(data + "/config.json"));
    EXPECT_EQ(after["hostName"], "Den");
    EXPECT_EQ(after["subtitles"]["asrApiKey"], before["subtitles"]["asrApiKey"]);
    EXPECT_EQ(after["subtitles"]["translateKey"], before["subtitles"]["translateKey"]);
    EXPECT_EQ(after["networkSources"][0]["password"], before["networkSources"][0]["password"]);
    if (keyBefore.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(keyPath));
    } else {
      EXPECT_EQ(*readFile(keyPath), keyBefore);
    }

    // The right key file back: every secret reads again.
    std::filesystem::remove_all(keyPath);
    if (std::filesystem::exists(keyPath + ".saved")) {
      std::filesystem::rename(keyPath + ".saved", keyPath);
      // Needs a new store, since s2 loaded its secrets with the spoiled key.
      ConfigStore s3(data);
      s3.loadOrInit("");
      EXPECT_EQ(s3.subtitleConfig().ASRApiKey, "sk-asr-123");
      EXPECT_EQ(s3.subtitleConfig().TranslateKey, "sk-tr-456");
      EXPECT_EQ(s3.snapshotNetworkSources()[0].Password, "pw-789");
    }
  }
}

// A secret entered again replaces the unreadable one, and clearing it clears it for good.
TEST_F(ConfigStoreTest, UnreadableSecretGivesWayToANewOneOrAClear) {
  // The same folder as the fixture's store, which was built earlier but reads the file only at
  // loadOrInit below, after the key is gone.
  std::string data = s.dataDir();
  {
    ConfigStore first(data);
    first.apply(false, "PC", {{"a", "A", "/a"}}, std::nullopt, {});
    SubtitleConfig keys;
    keys.ASRApiKey = "sk-asr-123";
    keys.TranslateKey = "sk-tr-456";
    (void)first.updateSubtitleConfig(keys);
  }
  std::filesystem::remove(data + "/secret.key");  // a key made afresh cannot read the old ones
  ::testing::internal::CaptureStderr();
  s.loadOrInit("");
  (void)::testing::internal::GetCapturedStderr();
  SubtitleConfig change;
  change.ASRApiKey = "sk-new";
  // Clearing needs a marker of its own because an empty value leaves the stored secret alone.
  change.TranslateKey = std::string(kClearSecret);
  (void)s.updateSubtitleConfig(change);

  ConfigStore reloaded(data);
  reloaded.loadOrInit("");
  EXPECT_EQ(reloaded.subtitleConfig().ASRApiKey, "sk-new");
  // The member is gone altogether, so not even the old key could bring the secret back.
  EXPECT_FALSE(storedConfig()["subtitles"].contains("translateKey"));
}

TEST(SecretProtectorTest, TamperedOrForeignValuesAreRefused) {
  testing::TempDir a, b;
  SecretProtector mine(a.path()), other(b.path());
  auto sealed = mine.protect("hunter2");
  ASSERT_TRUE(sealed.ok());
  EXPECT_NE(*sealed, *mine.protect("hunter2"));  // fresh nonce each time
  EXPECT_EQ(*mine.unprotect(*sealed), "hunter2");
  // Each folder has its own key, so a value sealed in one cannot be opened in the other.
  EXPECT_FALSE(other.unprotect(*sealed).ok());
  std::string tampered = *sealed;
  // Picks a letter that differs from the present one, so the text really changes: an 'A' becomes
  // 'B', anything else becomes 'A'.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mine.unprotect(tampered).ok());
  // These carry the prefix, so they must fail as damaged sealed values and not pass as plain text.
  for (const char* junk : {"enc:v1:", "enc:v1:%%%%", "enc:v1:AAAA", "enc:v1:abc"}) {
    EXPECT_FALSE(mine.unprotect(junk).ok()) << junk;
  }
  // Text without the prefix comes back as it is, which is what lets a hand-written config hold
  // plain secrets.
  EXPECT_EQ(*mine.unprotect("plain"), "plain");
}

// Writers that each store names of their own while a reader watches the file: the reader only
// ever sees a whole file holding one of the written names, and the last change is what stays.
TEST_F(ConfigStoreTest, ConcurrentSavesLeaveOneCompleteFile) {
  s.apply(false, "PC", {{"a", "A", "/a"}}, std::nullopt, {});
  // Saved before the threads start, so the reader finds a complete file from its first pass.
  s.save();
  std::atomic<bool> writing{true};
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (writing) {
      auto text = readFile(s.configPath());
      // A failed ASSERT in here leaves only the lambda: the reader stops, while the writers and
      // the checks below still run.
      ASSERT_TRUE(text.ok());
      // The false makes bad JSON return a discarded value; an exception escaping this thread would
      // end the whole test program.
      json stored = json::parse(*text, nullptr, false);
      ASSERT_FALSE(stored.is_discarded()) << *text;
      ASSERT_EQ(stored["roots"][0]["id"], "a");
      seen.push_back(stored["hostName"]);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        (void)s.setHostName("writer-" + std::to_string(i) + "-" + std::to_string(k));
        s.save();
      }
    });
  }
  // The order matters: the reader loops until writing is false, so joining it before that would
  // hang. Once it is joined, seen can be read without a lock.
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  for (const auto& name : seen) {
    EXPECT_TRUE(name == "PC" || name.starts_with("writer-")) << name;
  }
  // Which writer comes last is not known, so the file is compared with the name the store itself
  // ended up with.
  EXPECT_EQ(storedConfig()["hostName"], s.hostName());
}

}  // namespace
}  // namespace kelloma
