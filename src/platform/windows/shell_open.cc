#include "platform/windows/shell_open.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/windows/wide.h"

namespace kelloma {

Status openWithShell(const std::string& target) {
  // The shell may hand the request to COM servers of the desktop, which want COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  std::wstring file = toWide(target);
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  bool started = ::ShellExecuteExW(&info);
  DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!started) return Error(fmt::format("open {}: {}", target, systemMessage(code)));
  return Status::Ok();
}

}  // namespace kelloma
