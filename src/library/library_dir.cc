#include "library/library_dir.h"

#include <algorithm>

#include "util/paths.h"

namespace kelloma {

bool isHiddenName(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name.front() == '$');
}

Result<std::vector<DirItem>> readLibraryDir(const std::string& dir) {
  // Every listed entry is looked up here, so its cost is the listing's: one lookup per entry,
  // relative to the open folder rather than through the whole path.
  // A name that is no single element here (one holding ":" on Windows) could never be asked for.
  auto entries = readFolder(dir, FolderDetail::WithInfo, [](std::string_view name) {
    return !isHiddenName(name) && isSinglePathElement(name);
  });
  if (!entries) return entries.error();
  std::vector<DirItem> items;
  items.reserve(entries->size());
  for (FolderEntry& e : *entries) {
    bool isDir = e.Info && e.Info->IsDir;
    items.push_back(DirItem{std::move(e.Name), isDir, std::move(e.Info)});
  }
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.Name < b.Name; });
  return items;
}

std::string childPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string childRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

std::optional<WalkFolder> readWalkFolder(const std::string& abs, const std::string& rel,
                                         const std::string& name, const FileInfo& info) {
  if (!info.IsDir) return std::nullopt;
  auto items = readLibraryDir(abs);
  if (!items) return std::nullopt;
  return WalkFolder{rel, abs, name, info, std::move(*items), false};
}

namespace {

// The walk below a folder that seen already holds.
void walkEntered(const WalkFolder& folder, FoldersSeen& seen, const WalkStep& step,
                 const FolderSource& source) {
  if (!step(folder)) return;
  for (const DirItem& item : folder.Items) {
    if (!item.IsDir) continue;
    const std::string abs = childPath(folder.Abs, item.Name);
    if (!seen.enter(*item.Info, abs)) continue;
    const std::string rel = childRel(folder.Rel, item.Name);
    auto sub = source ? source(abs, rel, item.Name, *item.Info)
                      : readWalkFolder(abs, rel, item.Name, *item.Info);
    if (sub) walkEntered(*sub, seen, step, source);
  }
}

}  // namespace

void walkLibrary(const WalkFolder& origin, FoldersSeen& seen, const WalkStep& step,
                 const FolderSource& source) {
  if (seen.enter(origin.Info, origin.Abs)) walkEntered(origin, seen, step, source);
}

void walkLibrary(const std::string& dir, const std::string& rel, const WalkStep& step) {
  auto info = readFileInfo(dir);
  if (!info) return;
  auto origin = readWalkFolder(dir, rel, "", *info);
  if (!origin) return;
  origin->Origin = true;
  FoldersSeen seen;
  walkLibrary(*origin, seen, step);
}

}  // namespace kelloma
