#include "library/library_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kelloma {

bool isHiddenName(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name.front() == '$');
}

FileInfo fileInfoFromStat(const struct stat& st) {
  FileInfo info;
  info.IsDir = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) info.Size = static_cast<int64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is already the time rounded down to a whole second.
  info.ModUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.ModNanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.Device = static_cast<uint64_t>(st.st_dev);
  return info;
}

std::optional<FileInfo> readFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileInfoFromStat(st);
}

Result<std::vector<DirItem>> readLibraryDir(const std::string& dir) {
  // Every listed entry is looked up here, so its cost is the listing's: one stat per entry,
  // relative to the open folder rather than through the whole path.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return Error(dir + ": " + std::strerror(errno));
  std::vector<DirItem> items;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (e == nullptr) break;
    if (isHiddenName(e->d_name)) continue;  // "." and ".." among them
    DirItem item;
    item.Name = e->d_name;
    struct stat st {};
    if (::fstatat(::dirfd(handle.get()), e->d_name, &st, 0) == 0) {
      item.Info = fileInfoFromStat(st);
      item.IsDir = item.Info->IsDir;
    }
    items.push_back(std::move(item));
  }
  if (errno != 0) return Error(dir + ": " + std::strerror(errno));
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
void walkEntered(const WalkFolder& folder, FoldersSeen& seen, const WalkStep& step) {
  if (!step(folder)) return;
  for (const DirItem& item : folder.Items) {
    if (!item.IsDir || !seen.enter(*item.Info)) continue;
    auto sub = readWalkFolder(childPath(folder.Abs, item.Name), childRel(folder.Rel, item.Name),
                              item.Name, *item.Info);
    if (sub) walkEntered(*sub, seen, step);
  }
}

}  // namespace

void walkLibrary(const WalkFolder& origin, FoldersSeen& seen, const WalkStep& step) {
  if (seen.enter(origin.Info)) walkEntered(origin, seen, step);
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
