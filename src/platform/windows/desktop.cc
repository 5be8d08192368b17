#include "platform/desktop.h"

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/process_runner.h"
#include "platform/windows/shell_open.h"
#include "platform/windows/wide.h"
#include "util/strings.h"

namespace kelloma {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"KellomaServer";

// The Run key opened with the given access, closed on every way out.
class RunKey {
 public:
  explicit RunKey(REGSAM access)
      : status_(::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key_)) {}
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  ~RunKey() {
    if (status_ == ERROR_SUCCESS) ::RegCloseKey(key_);
  }
  LSTATUS status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_;
};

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

// A fixed script: nothing from outside goes into it. Every failing statement ends it with a
// non-zero status rather than reading as a cancelled dialog. The dialog of Windows PowerShell's
// .NET Framework has neither UseDescriptionForTitle nor AutoUpgradeEnabled, so they are set only
// where they exist. The owner form is never shown; being topmost it lifts the dialog above the
// browser that asked for it. The path is written without a byte order mark.
std::string pickerScript() {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; "
      "Add-Type -AssemblyName System.Windows.Forms; "
      "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
      "$d.Description = '{}'; "
      "if ($d.PSObject.Properties['UseDescriptionForTitle']) {{ "
      "$d.UseDescriptionForTitle = $true }}; "
      "if ($d.PSObject.Properties['AutoUpgradeEnabled']) {{ $d.AutoUpgradeEnabled = $true }}; "
      "$d.ShowNewFolderButton = $false; "
      "$o = New-Object System.Windows.Forms.Form; "
      "$o.TopMost = $true; "
      "if ($d.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK) {{ "
      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
      "[Console]::Out.Write($d.SelectedPath) }}; "
      "$o.Dispose()",
      kFolderPickerTitle);
}

}  // namespace

bool isUserBusyFullscreen() {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (FAILED(::SHQueryUserNotificationState(&state))) return false;
  return state == QUNS_BUSY || state == QUNS_RUNNING_D3D_FULL_SCREEN ||
         state == QUNS_PRESENTATION_MODE;
}

bool getAutostartEnabled() {
  RunKey key(KEY_READ);
  if (key.status() != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LSTATUS rc = ::RegQueryValueExW(key.get(), kRunValue, nullptr, nullptr, nullptr, &size);
  // The size counts the terminating zero: an empty text is 2 bytes.
  return rc == ERROR_SUCCESS && size > sizeof(wchar_t);
}

Status setAutostartEnabled(bool enabled) {
  RunKey key(KEY_SET_VALUE);
  if (key.status() != ERROR_SUCCESS) {
    return Error(fmt::format("registry open failed ({})", key.status()));
  }
  if (!enabled) {
    LSTATUS rc = ::RegDeleteValueW(key.get(), kRunValue);
    // Nothing to remove is success; any other failure would leave autostart on while the caller
    // reports it off.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return Error(fmt::format("registry delete failed ({})", rc));
    }
    return Status::Ok();
  }
  auto exe = runningExecutable();
  if (!exe) return exe.error();
  // Quoted, so that a path with spaces is not read as a program and its arguments.
  std::wstring command = L"\"" + *exe + L"\"";
  LSTATUS rc = ::RegSetValueExW(key.get(), kRunValue, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(command.c_str()),
                                static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Error(fmt::format("registry write failed ({})", rc));
  return Status::Ok();
}

void showStartupError(const std::string& text) {
  ::MessageBoxW(nullptr, toWide(text).c_str(), L"Kelloma Server",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Status openFolderInOS(const std::string& dir) {
  std::string native = dir;
  for (auto& c : native) {
    if (c == '/') c = '\\';
  }
  return openWithShell(native);
}

Result<std::string> pickFolderDialog(std::stop_token stop) {
  std::string powershell = findExecutable("powershell");
  if (powershell.empty()) return Error("folder picker unavailable: powershell not found");
  ProcessSpec spec{
      {powershell, "-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command", pickerScript()},
      "",
      OutputCapture::kStdout};
  auto run = runProcess(spec, std::chrono::milliseconds(0), std::move(stop));
  if (!run) return Error(fmt::format("folder picker failed: {}", run.error().message()));
  if (run->cancelled) return Error("folder picker closed: the request ended");
  if (!run->success()) return Error(fmt::format("folder picker failed: {}", run->describe()));
  return trimSpace(run->output);
}

}  // namespace kelloma
