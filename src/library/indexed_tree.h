// What one root of the library holds, kept in memory: for each folder a walk of the library
// enters, its information, its visible entries with their sizes and times, whether it collapses
// into one film and how many videos it holds directly. Folders are known by the walk's folder key
// (FoldersSeen::Key, from a folder's information and its path, which every call that leads to a
// folder therefore names), so links lead to the same record as the walk's visited set does, and a
// walk replayed from here meets exactly what a walk of the disk would have met when each folder was
// read. Not thread-safe: LibraryIndex guards it.
//
// Layout: one record per folder; its entries in one flat array of fixed-size records and their
// names in one string, so a video costs about 50 bytes and its name, with no allocation of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/library_dir.h"

namespace kelloma {

class IndexedTree {
 public:
  using Key = FoldersSeen::Key;

  // One entry of a folder.
  struct Item {
    uint32_t NameAt = 0;  // in the folder's Names
    uint32_t NameLen = 0;
    int64_t Size = 0;
    int64_t ModUnix = 0;
    FileIdentity Id{};
    int32_t ModNanos = 0;
    bool HasInfo = false;
    bool IsDir = false;
    bool IsRegular = false;
  };

  struct Folder {
    std::string Rel;  // where a walk from the root first reaches it
    Key Identity;     // as put was given it
    FileInfo Info;
    std::string Names;
    std::vector<Item> Items;  // in name order, as readLibraryDir gives them
    int64_t OwnVideos = 0;    // video files directly in it
    bool Collapses = false;   // the leaf-folder test holds for it
  };

  // Stores the folder as read at rel (abs on disk), replacing what was known of it.
  void put(const std::string& rel, const std::string& abs, const FileInfo& info,
           const std::vector<DirItem>& items);
  // Forgets the folder (it can no longer be read).
  void erase(const Key& key);
  void clear();

  const Folder* find(const Key& key) const;
  // The folder at rel, where the walk from the root reaches it first.
  const Folder* at(const std::string& rel) const;
  // Whether the stored folder is the one read at abs: same information and the same entries.
  bool holds(const FileInfo& info, const std::string& abs, const std::vector<DirItem>& items) const;

  // The folder as a walk gives it, at abs and rel under the name name; nothing when it is not held.
  std::optional<WalkFolder> walkFolder(const FileInfo& info, const std::string& abs,
                                       const std::string& rel, const std::string& name) const;
  // The held folder f as a walk gives it, at abs and rel under the name name.
  static WalkFolder walkFolderOf(const Folder& f, const std::string& abs, const std::string& rel,
                                 const std::string& name);

  // Where a walk meets a held folder: at abs and rel, under the name name in its parent (empty
  // for the folder the walk begins in).
  using Visit = std::function<void(const Folder& f, const std::string& abs, const std::string& rel,
                                   const std::string& name)>;
  // Visits origin, at abs and rel, and every held folder below it in the order and with the
  // visited set of walkLibrary (origin entered in seen already), without making a WalkFolder of
  // any: walks that hand folders on copy only these compact records.
  void walkFrom(const Folder& origin, const std::string& abs, const std::string& rel,
                FoldersSeen& seen, const Visit& visit) const;

  // Videos below origin, at abs, the way a count walks them (origin entered in seen already, its
  // own collapse never tested).
  int64_t countFrom(const Folder& origin, const std::string& abs, FoldersSeen& seen) const;

  // Walks from the root folder, at rootAbs, in the order of every walk, sets each reached
  // folder's Rel and forgets the folders no longer reached; returns their keys.
  std::vector<Key> relink(const Key& root, const std::string& rootAbs);

  size_t folderCount() const { return folders_.size(); }
  // Every folder's key and relative path.
  std::vector<std::pair<Key, std::string>> folders() const;

 private:
  static DirItem dirItemOf(const Folder& f, const Item& item);
  static FileInfo infoOf(const Item& item);

  std::map<Key, Folder> folders_;
  std::map<std::string, Key> byRel_;
};

}  // namespace kelloma
