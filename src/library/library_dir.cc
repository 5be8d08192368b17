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

}  // namespace kelloma
