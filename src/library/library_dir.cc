#include "library/library_dir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace kelloma {

namespace fs = std::filesystem;

bool isHiddenName(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name.front() == '$');
}

std::optional<FileInfo> readFileInfo(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  FileInfo info;
  info.IsDir = fs::is_directory(st);
  if (fs::is_regular_file(st)) {
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    info.Size = static_cast<int64_t>(size);
  }
  fs::file_time_type mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(mtime);
  info.ModUnix = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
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
