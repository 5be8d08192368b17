#include "library/library_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kelloma {

namespace fs = std::filesystem;

bool isHiddenName(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name.front() == '$');
}

std::optional<FileInfo> readFileInfo(const std::string& path) {
  // One stat call: every listed entry comes through here, so its cost is the listing's.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.IsDir = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) info.Size = static_cast<int64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is already the time rounded down to a whole second.
  info.ModUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  return info;
}

Result<std::vector<DirItem>> readLibraryDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(dir + ": " + ec.message());
  std::vector<DirItem> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isHiddenName(name)) continue;
    DirItem item;
    item.Info = readFileInfo(it->path().string());
    item.IsDir = item.Info && item.Info->IsDir;
    item.Name = std::move(name);
    items.push_back(std::move(item));
  }
  if (ec) return Error(dir + ": " + ec.message());
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.Name < b.Name; });
  return items;
}

}  // namespace kelloma
