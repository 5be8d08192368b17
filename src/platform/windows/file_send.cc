#include "platform/file_send.h"

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/windows/wide.h"

namespace kelloma {
namespace {

constexpr const char* kUnsupportedText = "TransmitFile: not supported for this file";

Error sendError(const ReadOnlyFile& file, int code) {
  if (code == WSAEOPNOTSUPP || code == WSAEINVAL || code == ERROR_NOT_SUPPORTED ||
      code == ERROR_INVALID_FUNCTION) {
    return Error(kUnsupportedText);
  }
  return Error(fmt::format("TransmitFile {}: {}", file.path(), systemMessage(code)));
}

}  // namespace

Result<size_t> sendFileToSocket(intptr_t socket, const ReadOnlyFile& file, uint64_t offset,
                                size_t n) {
  // Asked for no bytes, TransmitFile would send the whole file.
  auto want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (want == 0) return size_t{0};
  // The socket is overlapped, as every socket made by Winsock is; the offset goes with the call,
  // and the call is waited for here, so to the caller it blocks like a write.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  at.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!at.hEvent) return sendError(file, static_cast<int>(::GetLastError()));
  auto s = static_cast<SOCKET>(socket);
  DWORD sent = 0, flags = 0;
  int code = 0;
  if (!::TransmitFile(s, reinterpret_cast<HANDLE>(file.handle_), want, 0, &at, nullptr, 0)) {
    code = ::WSAGetLastError();
    if (code == WSA_IO_PENDING) code = 0;
  }
  if (code == 0 && !::WSAGetOverlappedResult(s, &at, &sent, TRUE, &flags)) {
    code = ::WSAGetLastError();
  }
  ::CloseHandle(at.hEvent);
  if (code != 0) return sendError(file, code);
  return static_cast<size_t>(sent);
}

bool isFileSendUnsupported(const Error& e) { return e.message() == kUnsupportedText; }

// Winsock cannot hold bytes back for the next send; they leave at once.
Status sendAheadOfFile(intptr_t socket, std::string_view head) {
  auto s = static_cast<SOCKET>(socket);
  while (!head.empty()) {
    int want = static_cast<int>(std::min<size_t>(head.size(), 1u << 30));
    int sent = ::send(s, head.data(), want, 0);
    if (sent == SOCKET_ERROR) {
      return Error(fmt::format("send: {}", systemMessage(::WSAGetLastError())));
    }
    head.remove_prefix(static_cast<size_t>(sent));
  }
  return Status::Ok();
}

}  // namespace kelloma
