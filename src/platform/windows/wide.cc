#include "platform/windows/wide.h"

#include <climits>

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

std::wstring widePath(const std::string& utf8Path) {
  std::wstring w = toWide(utf8Path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  bool unc = w.size() >= 2 && w[0] == L'\\' && w[1] == L'\\';
  if (unc && w.starts_with(L"\\\\?\\")) return w;
  // The prefix turns off the system's clean-up of the path, so "." and ".." must go first.
  if (drive || unc) {
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n > 0) {
      std::wstring full(n, L'\0');
      n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
      full.resize(n);
      w = std::move(full);
    }
    return unc ? L"\\\\?\\UNC\\" + w.substr(2) : L"\\\\?\\" + w;
  }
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
