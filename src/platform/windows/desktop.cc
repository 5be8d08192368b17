#include "platform/desktop.h"

#include <windows.h>

#include <shellapi.h>

#include <fmt/format.h>

#include "platform/windows/shell_open.h"
#include "platform/windows/wide.h"

namespace kelloma {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"KellomaServer";

Result<std::wstring> runningExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error("executable path: " + systemMessage(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool isUserBusyFullscreen() {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (FAILED(::SHQueryUserNotificationState(&state))) return false;
  return state == QUNS_BUSY || state == QUNS_RUNNING_D3D_FULL_SCREEN ||
         state == QUNS_PRESENTATION_MODE;
}

bool getAutostartEnabled() {
  DWORD size = 0;
  LSTATUS rc =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  // The size counts the terminating zero: an empty text is 2 bytes.
  return rc == ERROR_SUCCESS && size > sizeof(wchar_t);
}

Status setAutostartEnabled(bool enabled) {
  if (!enabled) {
    LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return Error(fmt::format("autostart remove failed: {}", systemMessage(rc)));
    }
    return Status::Ok();
  }
  auto exe = runningExecutable();
  if (!exe) return exe.error();
  // Quoted, so that a path with spaces is not read as a program and its arguments.
  std::wstring command = L"\"" + *exe + L"\"";
  LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS)
    return Error(fmt::format("autostart write failed: {}", systemMessage(rc)));
  return Status::Ok();
}

Status openFolderInOS(const std::string& dir) {
  std::string native = dir;
  for (auto& c : native) {
    if (c == '/') c = '\\';
  }
  return openWithShell(native);
}

Result<std::string> pickFolderDialog(std::stop_token /*stop*/) {
  return Error("folder picker unavailable: not built for Windows yet");
}

}  // namespace kelloma
