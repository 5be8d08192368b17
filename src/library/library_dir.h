// Reading the folders of the library: which entries exist (hidden ones left out), whether each is
// a folder, and the size and modification time of each.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelloma {

// What the file system tells about one file or folder. Links are followed: a link to a video
// gives the video's size, a link to a folder counts as a folder.
struct FileInfo {
  int64_t Size = 0;     // bytes; 0 for a folder
  int64_t ModUnix = 0;  // modification time in whole Unix seconds
  bool IsDir = false;
  // Which file this is, to the finest detail the system gives: a file rewritten within the same
  // second or replaced by another one of the same size and time still differs here.
  int64_t ModNanos = 0;  // the modification time's nanoseconds beyond ModUnix
  uint64_t Inode = 0;
  uint64_t Device = 0;

  // Equal: the same version of the same file.
  bool operator==(const FileInfo&) const = default;
};

// One entry of a library folder.
struct DirItem {
  std::string Name;
  bool IsDir = false;            // a folder or a link to one
  std::optional<FileInfo> Info;  // absent when the entry's information cannot be read
};

// Entries whose name begins with "." or "$" are hidden: every walk of the library skips them.
bool isHiddenName(std::string_view name);

// The information of the file or folder at path; nothing when it cannot be read.
std::optional<FileInfo> readFileInfo(const std::string& path);
// The information in a stat result.
FileInfo fileInfoFromStat(const struct stat& st);

// The entries of the folder dir that are not hidden, sorted by name in byte order. Fails with
// the system's error text when the folder cannot be read.
Result<std::vector<DirItem>> readLibraryDir(const std::string& dir);

}  // namespace kelloma
