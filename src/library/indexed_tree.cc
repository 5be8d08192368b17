/*
 * Keeps folder records in one map by key and a second map from relative path to key, and replays
 * library walks over them. Records hold no pointers to each other: each step down rebuilds the
 * subfolder's key from the entry's stored information and the joined path, then looks it up. put
 * fills both maps, and relink later recomputes the paths from the root and drops what it can't
 * reach. walkFrom and countFrom share the caller's FoldersSeen, which ends cycles made by links.
 */
#include "library/indexed_tree.h"

#include <functional>
#include <set>

#include "library/multi_part.h"
#include "library/video_files.h"

namespace kelloma {

FileInfo IndexedTree::infoOf(const Item& item) {
  FileInfo info;
  info.Size = item.Size;
  info.ModUnix = item.ModUnix;
  info.IsDir = item.IsDir;
  info.ModNanos = item.ModNanos;
  info.Id = item.Id;
  info.IsRegular = item.IsRegular;
  return info;
}

DirItem IndexedTree::dirItemOf(const Folder& f, const Item& item) {
  DirItem d;
  d.Name = f.Names.substr(item.NameAt, item.NameLen);
  // Item takes IsDir from the entry's information alone, so an entry without information reads
  // back as no folder.
  d.IsDir = item.HasInfo && item.IsDir;
  if (item.HasInfo) d.Info = infoOf(item);
  return d;
}

void IndexedTree::put(const std::string& rel, const std::string& abs, const FileInfo& info,
                      const std::vector<DirItem>& items) {
  const Key key = FoldersSeen::keyOf(info, abs);
  Folder f;
  f.Rel = rel;
  f.Identity = key;
  f.Info = info;
  f.Items.reserve(items.size());
  size_t names = 0;
  for (const DirItem& d : items) names += d.Name.size();
  f.Names.reserve(names);
  for (const DirItem& d : items) {
    Item item;
    // The offset is taken before the name is appended: "a.mp4" then "bc" are stored as (0, 5) and
    // (5, 2) in "a.mp4bc".
    item.NameAt = static_cast<uint32_t>(f.Names.size());
    item.NameLen = static_cast<uint32_t>(d.Name.size());
    f.Names += d.Name;
    if (d.Info) {
      item.HasInfo = true;
      item.Size = d.Info->Size;
      item.ModUnix = d.Info->ModUnix;
      item.ModNanos = static_cast<int32_t>(d.Info->ModNanos);
      item.Id = d.Info->Id;
      item.IsDir = d.Info->IsDir;
      item.IsRegular = d.Info->IsRegular;
    }
    if (!d.IsDir && isVideoFile(d.Name)) ++f.OwnVideos;
    f.Items.push_back(item);
  }
  // Worked out once while the full entries are at hand, so that countFrom needs only the flag.
  f.Collapses = leafFolderCollapse(items).kind != LeafCollapse::Kind::NotCollapsible;
  folders_.insert_or_assign(key, std::move(f));
  byRel_.insert_or_assign(rel, key);
}

void IndexedTree::erase(const Key& key) {
  auto it = folders_.find(key);
  if (it == folders_.end()) return;
  // The path is forgotten only while it still leads to this key, as another folder may have been
  // put there since. This comes before the record's erase because Rel is read from the record.
  if (auto r = byRel_.find(it->second.Rel); r != byRel_.end() && r->second == key) byRel_.erase(r);
  folders_.erase(it);
}

void IndexedTree::clear() {
  folders_.clear();
  byRel_.clear();
}

const IndexedTree::Folder* IndexedTree::find(const Key& key) const {
  auto it = folders_.find(key);
  return it == folders_.end() ? nullptr : &it->second;
}

const IndexedTree::Folder* IndexedTree::at(const std::string& rel) const {
  auto it = byRel_.find(rel);
  return it == byRel_.end() ? nullptr : find(it->second);
}

// Entries are compared position by position, so the same entries in another order count as
// different. The folder's own information and the entry count are checked first, before any
// DirItem is built.
bool IndexedTree::holds(const FileInfo& info, const std::string& abs,
                        const std::vector<DirItem>& items) const {
  const Folder* f = find(FoldersSeen::keyOf(info, abs));
  if (f == nullptr || !(f->Info == info) || f->Items.size() != items.size()) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    const DirItem mine = dirItemOf(*f, f->Items[i]);
    if (mine.Name != items[i].Name || mine.IsDir != items[i].IsDir || mine.Info != items[i].Info)
      return false;
  }
  return true;
}

std::optional<WalkFolder> IndexedTree::walkFolder(const FileInfo& info, const std::string& abs,
                                                  const std::string& rel,
                                                  const std::string& name) const {
  const Folder* f = find(FoldersSeen::keyOf(info, abs));
  if (f == nullptr) return std::nullopt;
  return walkFolderOf(*f, abs, rel, name);
}

WalkFolder IndexedTree::walkFolderOf(const Folder& f, const std::string& abs,
                                     const std::string& rel, const std::string& name) {
  WalkFolder w{rel, abs, name, f.Info, {}, false};
  w.Items.reserve(f.Items.size());
  for (const Item& item : f.Items) w.Items.push_back(dirItemOf(f, item));
  return w;
}

void IndexedTree::walkFrom(const Folder& origin, const std::string& abs, const std::string& rel,
                           FoldersSeen& seen, const Visit& visit) const {
  visit(origin, abs, rel, "");
  // The subfolders of each visited folder, entered depth first as walkLibrary enters them.
  std::function<void(const Folder&, const std::string&, const std::string&)> below =
      [&](const Folder& f, const std::string& fAbs, const std::string& fRel) {
        for (const Item& item : f.Items) {
          if (!item.HasInfo || !item.IsDir) continue;
          const std::string name = f.Names.substr(item.NameAt, item.NameLen);
          const std::string subAbs = childPath(fAbs, name);
          const FileInfo info = infoOf(item);
          // The folder is entered in seen before it is looked up, so one that isn't held is still
          // marked as met. A second link to a folder already met is passed over here with its
          // whole subtree.
          if (!seen.enter(info, subAbs)) continue;
          const Folder* sub = find(FoldersSeen::keyOf(info, subAbs));
          if (sub == nullptr) continue;  // it could not be read
          const std::string subRel = childRel(fRel, name);
          // The parent is visited before its subfolders, and a subfolder's whole subtree before
          // the next sibling.
          visit(*sub, subAbs, subRel, name);
          below(*sub, subAbs, subRel);
        }
      };
  below(origin, abs, rel);
}

int64_t IndexedTree::countFrom(const Folder& origin, const std::string& abs,
                               FoldersSeen& seen) const {
  int64_t count = origin.OwnVideos;
  for (const Item& item : origin.Items) {
    if (!item.HasInfo || !item.IsDir) continue;
    const FileInfo info = infoOf(item);
    const std::string subAbs = childPath(abs, origin.Names.substr(item.NameAt, item.NameLen));
    if (!seen.enter(info, subAbs)) continue;
    const Folder* sub = find(FoldersSeen::keyOf(info, subAbs));
    if (sub == nullptr) continue;  // it could not be read
    // A collapsing folder counts as one film however many videos it holds, and its subfolders are
    // not entered. With 2 videos in origin, a collapsing subfolder of 3 and a plain one of 4, the
    // count is 2 + 1 + 4 = 7.
    count += sub->Collapses ? 1 : countFrom(*sub, subAbs, seen);
  }
  return count;
}

std::vector<IndexedTree::Key> IndexedTree::relink(const Key& root, const std::string& rootAbs) {
  std::set<Key> reached;
  // Paths are rebuilt from nothing, so those of moved or dropped folders don't linger. No record
  // is added or erased until the walk ends, which keeps the Folder references valid.
  byRel_.clear();
  std::function<void(Folder&, const std::string&, const std::string&)> visit =
      [&](Folder& f, const std::string& rel, const std::string& abs) {
        f.Rel = rel;
        byRel_[rel] = f.Identity;
        for (const Item& item : f.Items) {
          if (!item.HasInfo || !item.IsDir) continue;
          const std::string name = f.Names.substr(item.NameAt, item.NameLen);
          const std::string subAbs = childPath(abs, name);
          const Key key = FoldersSeen::keyOf(infoOf(item), subAbs);
          auto it = folders_.find(key);
          // The first path to a folder wins: later links to it are skipped, which also ends
          // cycles. A key that isn't held never gets into reached.
          if (it == folders_.end() || !reached.insert(key).second) continue;
          visit(it->second, childRel(rel, name), subAbs);
        }
      };
  // The root goes into reached first, so a link back to it can't replace its empty path. When the
  // root isn't held, nothing is reached and every folder is dropped.
  if (auto it = folders_.find(root); it != folders_.end() && reached.insert(root).second)
    visit(it->second, "", rootAbs);
  std::vector<Key> dropped;
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (reached.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The key is copied out before the erase destroys it.
    dropped.push_back(it->first);
    it = folders_.erase(it);
  }
  return dropped;
}

std::vector<std::pair<IndexedTree::Key, std::string>> IndexedTree::folders() const {
  std::vector<std::pair<Key, std::string>> out;
  out.reserve(folders_.size());
  // The order is that of the keys, not of the paths.
  for (const auto& [key, f] : folders_) out.emplace_back(key, f.Rel);
  return out;
}

}  // namespace kelloma
