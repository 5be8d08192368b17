#include "platform/file_io.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs_path.h"
#include "support/linux_only.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

bool exists(const std::string& path) { return std::filesystem::exists(fsPath(path)); }

TEST(WriteFileAtomicTest, CreatesMissingFoldersAndReplacesContent) {
  testing::TempDir dir;
  std::string path = dir.sub("subs/abc/def/cues.orig.json");
  mode_t savedMask = ::umask(022);
  ASSERT_TRUE(writeFileAtomic(path, "first, longer content").ok());
  ::umask(savedMask);
  EXPECT_EQ(*readFile(path), "first, longer content");
  ASSERT_TRUE(writeFileAtomic(path, "second").ok());
  EXPECT_EQ(*readFile(path), "second");
  EXPECT_FALSE(exists(path + ".tmp"));

  if (auto bits = testing::permissionBits(dir.sub("subs/abc"))) {
    EXPECT_EQ(*bits, 0755u);
  }
  if (auto bits = testing::permissionBits(path)) {
    EXPECT_EQ(*bits, 0644u);
  }
}

TEST(WriteFileAtomicTest, LeftoverTemporaryFileIsOverwritten) {
  testing::TempDir dir;
  std::string path = dir.sub("meta.json");
  dir.write("meta.json.tmp", "stale bytes from a failed write that are longer");
  ASSERT_TRUE(writeFileAtomic(path, "{}").ok());
  EXPECT_EQ(*readFile(path), "{}");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(WriteFileAtomicTest, FailuresAreReportedAndLoseNothing) {
  testing::TempDir dir;
  // The folder cannot be made: a file stands where it should be.
  dir.write("blocker", "keep");
  Status underFile = writeFileAtomic(dir.sub("blocker/x.json"), "data");
  EXPECT_FALSE(underFile.ok());
  EXPECT_EQ(*readFile(dir.sub("blocker")), "keep");

  // The target is a non-empty folder: neither rename can replace it, and the new content is
  // still in the temporary file.
  std::string target = dir.mkdir("taken");
  dir.write("taken/inner", "keep");
  Status onFolder = writeFileAtomic(target, "new");
  ASSERT_FALSE(onFolder.ok());
  EXPECT_NE(onFolder.error().message().find("rename"), std::string::npos);
  EXPECT_EQ(*readFile(dir.sub("taken/inner")), "keep");
  EXPECT_EQ(*readFile(target + ".tmp"), "new");
}

// Two writers of one path share its temporary name, so one writer's rename can find the
// temporary file already moved by the other. That failure must not take the target with it: a
// reader must find a whole file after every round, whichever writer won.
TEST(WriteFileAtomicTest, FailedRenameNeverRemovesTheTarget) {
  testing::TempDir dir;
  std::string path = dir.sub("config.json");
  ASSERT_TRUE(writeFileAtomic(path, "old").ok());
  int failures = 0;
  for (int round = 0; round < 3000 && failures < 20; ++round) {
    std::atomic<int> failed{0};
    auto writer = [&](const char* text) {
      if (!writeFileAtomic(path, text).ok()) ++failed;
    };
    std::thread a(writer, "from a");
    std::thread b(writer, "from b");
    a.join();
    b.join();
    failures += failed;
    auto content = readFile(path);
    ASSERT_TRUE(content.ok()) << "round " << round << ": the target is gone";
    EXPECT_TRUE(*content == "from a" || *content == "from b" || *content == "old") << *content;
  }
}

TEST(ReadRegularFileUpToTest, ReadsUpToTheCapAndRefusesWhatIsNoPlainFile) {
  testing::TempDir dir;
  EXPECT_EQ(*readRegularFileUpTo(dir.write("ten", "0123456789"), 10), "0123456789");
  EXPECT_EQ(*readRegularFileUpTo(dir.write("empty", ""), 0), "");
  auto big = readRegularFileUpTo(dir.write("eleven", "0123456789A"), 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "file too large");
  auto folder = readRegularFileUpTo(dir.mkdir("folder"), 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "not a regular file");
  // A FIFO without a writer would block an ordinary open.
  testing::makeFifo(dir.sub("fifo"));
  auto fifo = readRegularFileUpTo(dir.sub("fifo"), 10);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  auto missing = readRegularFileUpTo(dir.sub("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.sub("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace kelloma
