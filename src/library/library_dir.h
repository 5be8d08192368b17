// Reading the folders of the library: which entries exist (hidden ones left out), whether each is
// a folder, and the size and modification time of each.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

// A folder that a walk of the library enters, with its entries.
struct WalkFolder {
  std::string Rel;             // relative path, "/" between elements
  std::string Abs;             // its path
  std::string Name;            // its name in its parent folder; empty where the walk begins
  FileInfo Info;               // links followed
  std::vector<DirItem> Items;  // as readLibraryDir gives them
  bool Origin = false;         // the folder the walk begins in
};

// The folders one walk has entered, known by device and inode. A library may hold links to a
// folder above them, to themselves or twice to one folder; a walk that enters each folder once
// ends, and counts what a folder holds once.
class FoldersSeen {
 public:
  // Notes the folder; false when it was noted before.
  bool enter(const FileInfo& folder) { return seen_.emplace(folder.Device, folder.Inode).second; }

 private:
  std::set<std::pair<uint64_t, uint64_t>> seen_;
};

// Called for each folder a walk enters, after its entries were read; returns whether the walk goes
// on into its subfolders. The folder's files are the caller's to handle.
using WalkStep = std::function<bool(const WalkFolder&)>;

// Walks the tree below origin depth first, subfolders in name order, the way every walk of the
// library goes: hidden entries left out, links followed like the folders and files they lead to,
// and a folder that seen already holds passed over with everything below it (origin among them).
// Folders that cannot be read are passed over.
void walkLibrary(const WalkFolder& origin, FoldersSeen& seen, const WalkStep& step);
// The same from the folder at dir, whose relative path is rel; nothing when it cannot be read.
void walkLibrary(const std::string& dir, const std::string& rel, const WalkStep& step);
// The folder at abs with its entries read; nothing when it is no readable folder.
std::optional<WalkFolder> readWalkFolder(const std::string& abs, const std::string& rel,
                                         const std::string& name, const FileInfo& info);

// The path of an entry of the folder dir. Entry names hold no separator and are never "." or
// "..", so the joined path needs no cleaning, a cost worth saving for every entry of a walk.
std::string childPath(const std::string& dir, const std::string& name);
// The relative path of an entry of the folder whose relative path is rel.
std::string childRel(const std::string& rel, const std::string& name);

}  // namespace kelloma
