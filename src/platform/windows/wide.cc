#include "platform/windows/wide.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace kelloma {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// path without "." elements, ".." taken back and repeated separators made one; the first
// rootLength characters (the volume and its separator) and the fixed elements after them (a
// share's server and name) are never taken back. Every other element stays exactly as given:
// GetFullPathNameW would also trim the dots and blanks that end a name, and a file named so
// (through WSL or a network share) would then never open.
std::wstring withoutDotElements(std::wstring_view path, size_t rootLength, size_t fixed) {
  std::vector<std::wstring_view> kept;
  std::wstring_view rest = path.substr(rootLength);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = std::min(rest.find(L'\\', start), rest.size());
    std::wstring_view element = rest.substr(start, end - start);
    if (element == L"..") {
      if (kept.size() > fixed) kept.pop_back();
    } else if (!element.empty() && element != L".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::wstring out(path.substr(0, rootLength));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += L'\\';
    out += kept[i];
  }
  return out;
}

}  // namespace

std::wstring widePath(const std::string& utf8Path) {
  std::wstring w = toWide(utf8Path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  bool unc = w.size() >= 2 && w[0] == L'\\' && w[1] == L'\\';
  if (unc && w.starts_with(L"\\\\?\\")) return w;
  // The prefix turns off the system's clean-up of the path, so "." and ".." must go first.
  if (drive) return L"\\\\?\\" + withoutDotElements(w, 3, 0);
  if (unc) return L"\\\\?\\UNC\\" + withoutDotElements(std::wstring_view(w).substr(2), 0, 2);
  return w;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring msg(text != nullptr ? text : L"", n);
  if (text != nullptr) ::LocalFree(text);
  while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L'.')) {
    msg.pop_back();
  }
  if (msg.empty()) return "error " + std::to_string(code);
  return fromWide(msg);
}

}  // namespace kelloma
