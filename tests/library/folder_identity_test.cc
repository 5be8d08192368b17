#include "library/folder_identity.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

// File systems without stable file ids (FAT; ReFS, Dev Drive and some network shares report all
// ones) give every folder the same index: the walk then knows folders by their paths, or every
// folder would look like the first and its subfolders would vanish from counts and listings.
TEST(FolderIdentityTest, PathStandsInWhereTheFileSystemGivesNoId) {
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  auto folder = [](uint64_t volume, uint64_t index) {
    FileInfo info;
    info.IsDir = true;
    info.Id = {volume, index};
    return info;
  };
  struct Case {
    FileInfo info;
    const char* path;
    PathStyle style;
    FolderIdentity want;
  } cases[] = {
      {folder(7, 42), "D:/Films/A", PathStyle::Windows, {{7, 42}, ""}},
      {folder(7, 42), "/films/a", PathStyle::Posix, {{7, 42}, ""}},
      {folder(7, 0), "D:\\Films\\Ä\\", PathStyle::Windows, {{}, "d:/films/ä"}},
      {folder(0, 0), "//nas/Video/x/../B", PathStyle::Windows, {{}, "//nas/video/b"}},
      {folder(7, kAllOnes), "E:/Dev/Clips", PathStyle::Windows, {{}, "e:/dev/clips"}},
      {folder(7, 0), "/films//A/", PathStyle::Posix, {{}, "/films/A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderIdentity(c.info, c.path, c.style), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kelloma
