#include "platform/file_system.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/file_edits.h"
#include "support/linux_only.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

namespace fs = std::filesystem;

FileIdentity identityOf(const std::string& path) {
  auto info = readFileInfo(path);
  EXPECT_TRUE(info) << path;
  return info ? info->Id : FileIdentity{};
}

// The fingerprint memo and the walk's cycle check both take "same identity" to mean "same file".
TEST(FileSystemTest, IdentityFollowsTheFileNotItsName) {
  testing::TempDir dir;
  std::string a = dir.write("a.mp4", "same bytes");
  std::string b = dir.write("b.mp4", "same bytes");
  FileIdentity first = identityOf(a);
  EXPECT_NE(first, identityOf(b)) << "two files of equal content and size";
  EXPECT_NE(first, identityOf(dir.path())) << "a file and its folder";

  fs::create_hard_link(a, dir.sub("hard.mp4"));
  EXPECT_EQ(identityOf(dir.sub("hard.mp4")), first);
  testing::makeSymlink(a, dir.sub("soft.mp4"));
  EXPECT_EQ(identityOf(dir.sub("soft.mp4")), first) << "links are followed";
  ASSERT_TRUE(replaceFile(a, dir.mkdir("moved") + "/renamed.mp4"));
  EXPECT_EQ(identityOf(dir.sub("moved/renamed.mp4")), first);

  testing::makeSymlink(dir.sub("moved"), dir.sub("alias"));
  EXPECT_EQ(identityOf(dir.sub("alias")), identityOf(dir.sub("moved")));
  EXPECT_TRUE(readFileInfo(dir.sub("alias"))->IsDir);
  EXPECT_TRUE(isDirectory(dir.sub("alias")));
  EXPECT_FALSE(isDirectory(b));
}

TEST(FileSystemTest, FolderEntriesKeepTheirUtf8NamesAndKinds) {
  testing::TempDir dir;
  const std::string names[] = {"电影 第1集.mkv", "🎬 clip.mp4", "Ünïcödé", "plain.txt"};
  for (const auto& name : names) dir.write("lib/" + name, "12345");
  dir.mkdir("lib/子目录 📁");
  dir.write("lib/.hidden", "x");
  testing::makeSymlink(dir.sub("lib/nowhere"), dir.sub("lib/dangling"));

  auto withInfo = readFolder(dir.sub("lib"), FolderDetail::WithInfo);
  ASSERT_TRUE(withInfo) << withInfo.error().message();
  std::vector<std::string> got;
  for (const auto& e : *withInfo) {
    got.push_back(e.Name);
    if (e.Name == "dangling") {
      EXPECT_FALSE(e.Info) << "a link that leads nowhere has no information";
    } else {
      ASSERT_TRUE(e.Info) << e.Name;
      EXPECT_EQ(e.Info->IsDir, e.Name == "子目录 📁") << e.Name;
      EXPECT_EQ(e.Info->Size, e.Info->IsDir ? 0 : (e.Name == ".hidden" ? 1 : 5)) << e.Name;
    }
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want(std::begin(names), std::end(names));
  want.insert(want.end(), {"子目录 📁", ".hidden", "dangling"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "every entry, without \".\" and \"..\"";

  auto kept = readFolder(dir.sub("lib"), FolderDetail::NamesOnly,
                         [](std::string_view name) { return name.find("📁") != name.npos; });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().Name, "子目录 📁");
  EXPECT_FALSE(kept->front().Info) << "names only";
}

// Names that end in a dot or a blank (made through WSL or a network share) are kept exactly on the
// way to the system, which would otherwise trim them: what a folder lists also opens, and "." and
// ".." in a path still mean what they mean.
TEST(FileSystemTest, NamesEndingInDotsOrBlanksOpenByTheirExactName) {
  testing::TempDir dir;
  dir.mkdir("lib");
  dir.mkdir("other");
  const std::string names[] = {"film.", "film ", "film. .", "film.mp4"};
  for (const auto& name : names) {
    auto made = NewFile::create(dir.sub("lib/" + name), 0644);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->write(name));
    ASSERT_TRUE(made->close());
  }
  auto listed = readFolder(dir.sub("lib"), FolderDetail::NamesOnly);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.Name);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want(std::begin(names), std::end(names));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& name : names) {
    for (const std::string& path :
         {dir.sub("lib/" + name), dir.sub("other/.././lib/" + name), dir.sub("lib//" + name)}) {
      auto file = ReadOnlyFile::open(path);
      ASSERT_TRUE(file) << file.error().message();
      char buf[32];
      auto n = file->readAt(0, buf, sizeof buf);
      ASSERT_TRUE(n) << path;
      EXPECT_EQ(std::string(buf, *n), name) << path;
    }
  }
}

TEST(FileSystemTest, PositionalReadsStopAtTheEnd) {
  testing::TempDir dir;
  std::string content = "0123456789";
  auto file = ReadOnlyFile::open(dir.write("ten", content));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->info()->Size, 10);
  EXPECT_TRUE(file->info()->IsRegular);
  struct Case {
    uint64_t offset;
    size_t want;
    std::string got;
  };
  const Case cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"},      {8, 4, "89"},     {10, 4, ""},
      {11, 4, ""},    {1ull << 40, 4, ""}, {0, 64, content}, {3, 0, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.want, '\0');
    auto n = file->readAt(c.offset, buf.data(), buf.size());
    ASSERT_TRUE(n) << c.offset << ": " << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), c.got) << "offset " << c.offset << " want " << c.want;
  }
  // readAt keeps no position: threads reading one file do not disturb each other.
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (uint64_t start = 0; start < 8; ++start) {
    readers.emplace_back([&, start] {
      for (int i = 0; i < 200; ++i) {
        char c = 0;
        if (file->readAt(start, &c, 1).value() != 1 || c != content[start]) ++wrong;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FileSystemTest, ReplaceTakesThePlaceOfAnExistingFile) {
  testing::TempDir dir;
  std::string target = dir.write("config.json", "old and longer content");
  std::string fresh = dir.write("config.json.tmp", "new");
  FileIdentity freshId = identityOf(fresh);
  // A reader holding the old file keeps reading the old file.
  auto reader = ReadOnlyFile::open(target);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(replaceFile(fresh, target));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(identityOf(target), freshId);
  EXPECT_FALSE(readFileInfo(fresh)) << "the source name is gone";
  char buf[3];
  EXPECT_EQ(*reader->readAt(0, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "old");
}

TEST(FileSystemTest, NewFileIsWrittenFromItsStartWithTheBitsAskedFor) {
  testing::TempDir dir;
  std::string path = dir.write("engine", "a much longer old program");
  auto file = NewFile::create(path, 0700);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->write("late")) << "a closed file takes no more data";
  EXPECT_EQ(*readFile(path), "new");
  if (auto bits = testing::permissionBits(path)) {
    EXPECT_EQ(*bits, 0700u);
  }
}

TEST(FileSystemTest, MissingPathsGiveNamedErrors) {
  testing::TempDir dir;
  std::string missing = dir.sub("missing");
  std::string file = dir.write("file", "x");
  const std::string noEntry = ": No such file or directory";
  const std::pair<std::string, std::string> cases[] = {
      {ReadOnlyFile::open(missing).error().message(), "open " + missing + noEntry},
      {readFolder(missing, FolderDetail::NamesOnly).error().message(), "open " + missing + noEntry},
      {readFolder(file, FolderDetail::NamesOnly).error().message(),
       "open " + file + ": Not a directory"},
      {NewFile::create(missing + "/x", 0644).error().message(), "open " + missing + "/x" + noEntry},
      {replaceFile(missing, file).error().message(), "rename " + missing + " " + file + noEntry},
      {removeFile(missing).error().message(), "unlink " + missing + noEntry},
      {createDirectories(file + "/sub").error().message(), "mkdir " + file + ": Not a directory"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_FALSE(readFileInfo(missing));
  EXPECT_FALSE(isDirectory(missing));
  EXPECT_EQ(*readFile(file), "x") << "nothing failed lost the file";
}

TEST(FileSystemTest, CreateDirectoriesMakesEveryMissingParent) {
  testing::TempDir dir;
  std::string deep = dir.sub("a/b/目录/d");
  ASSERT_TRUE(createDirectories(deep));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(createDirectories(deep)) << "a folder already there";
  EXPECT_TRUE(createDirectories(deep + "/")) << "a trailing separator";
}

}  // namespace
}  // namespace kelloma
