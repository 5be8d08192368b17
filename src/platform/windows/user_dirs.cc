#include "platform/user_dirs.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/windows/wide.h"

namespace kelloma {
namespace {

// The server writes paths with "/", which every Windows file function accepts, so that the
// portable path helpers can take them apart.
std::string withSlashes(std::string path) {
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

std::string homeDirectory() {
  // USERPROFILE first, as HOME is first on POSIX systems: it lets a user (or a test) move the
  // server's files elsewhere.
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && *profile != 0) {
    return withSlashes(fromWide(profile));
  }
  wchar_t* path = nullptr;
  std::string home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) {
    home = withSlashes(fromWide(path));
  }
  ::CoTaskMemFree(path);
  return home;
}

std::string systemHostName() {
  wchar_t buf[256] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return fromWide(std::wstring_view(buf, n));
}

}  // namespace kelloma
