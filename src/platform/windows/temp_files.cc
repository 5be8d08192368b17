#include "platform/temp_files.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/file_system.h"

#include "platform/windows/random_name.h"
#include "platform/windows/wide.h"

namespace kelloma {

Result<std::string> makeTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH)
    return Error("temporary directory: " + systemMessage(::GetLastError()));
  std::string dir = fromWide(std::wstring_view(base, n));
  for (auto& c : dir) {
    if (c == '\\') c = '/';
  }
  // The user's temporary folder is already closed to other users; a random name that must not
  // exist yet keeps two servers (or an attacker's guess) apart.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomNamePart(8);
    if (!random) return Error("temporary directory: " + random.error().message());
    std::string path = dir + std::string(prefix) + *random;
    if (::CreateDirectoryW(widePath(path).c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return Error(fmt::format("mkdir {}: {}", path, systemMessage(::GetLastError())));
    }
  }
  return Error("temporary directory: no unused name");
}

void removeTree(const std::string& path) {
  const std::wstring wide = widePath(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    const DWORD rest = attrs & ~FILE_ATTRIBUTE_READONLY;
    ::SetFileAttributesW(wide.c_str(), rest == 0 ? FILE_ATTRIBUTE_NORMAL : rest);
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::DeleteFileW(wide.c_str());
    return;
  }
  // A link to a folder goes by itself; what it leads to stays.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (auto entries = readFolder(path, FolderDetail::NamesOnly)) {
      for (const FolderEntry& e : *entries) removeTree(path + "/" + e.Name);
    }
  }
  ::RemoveDirectoryW(wide.c_str());
}

}  // namespace kelloma
