// Reading the folders of the library: which entries exist (hidden ones left out), whether each is
// a folder, and the size and modification time of each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/folder_identity.h"
#include "platform/file_system.h"
#include "util/result.h"

namespace kelloma {

// One entry of a library folder.
struct DirItem {
  std::string Name;
  bool IsDir = false;            // a folder or a link to one
  std::optional<FileInfo> Info;  // absent when the entry's information cannot be read
};

// Entries whose name begins with "." or "$" are hidden: every walk of the library skips them.
bool isHiddenName(std::string_view name);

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

// The folders one walk has entered, known by their folder identity. A library may hold links to
// a folder above them, to themselves or twice to one folder; a walk that enters each folder once
// ends, and counts what a folder holds once.
class FoldersSeen {
 public:
  // What tells two folders apart; the library's index keys its folders by it too.
  using Key = FolderIdentity;
  // The key of the folder at path whose information is folder.
  static Key keyOf(const FileInfo& folder, const std::string& path) {
    return folderIdentity(folder, path);
  }

  // Notes the folder at path; false when it was noted before.
  bool enter(const FileInfo& folder, const std::string& path) {
    return seen_.insert(keyOf(folder, path)).second;
  }

 private:
  std::set<Key> seen_;
};

// Called for each folder a walk enters, after its entries were read; returns whether the walk goes
// on into its subfolders. The folder's files are the caller's to handle.
using WalkStep = std::function<bool(const WalkFolder&)>;

// Reads a folder a walk enters, as readWalkFolder does from the disk: the folder at abs, named name
// in its parent, with its information; nothing when it cannot be read.
using FolderSource = std::function<std::optional<WalkFolder>(
    const std::string& abs, const std::string& rel, const std::string& name, const FileInfo& info)>;

// Walks the tree below origin depth first, subfolders in name order, the way every walk of the
// library goes: hidden entries left out, links followed like the folders and files they lead to,
// and a folder that seen already holds passed over with everything below it (origin among them).
// Folders that cannot be read are passed over. Subfolders come from source (the disk unless
// given).
void walkLibrary(const WalkFolder& origin, FoldersSeen& seen, const WalkStep& step,
                 const FolderSource& source = {});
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
