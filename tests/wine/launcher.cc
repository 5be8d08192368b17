// Stands in, under Wine, for a Linux program: copied to DIR\NAME.exe beside DIR\NAME.relay (one
// line, the Linux program's path, Unix or Windows form), it asks the relay (tests/wine/relay.py,
// reached at KELLOMA_TEST_RELAY = "127.0.0.1:PORT", proving itself with the secret in
// KELLOMA_TEST_RELAY_TOKEN) to run that program with this process's
// arguments, working directory and environment, writes the program's output to its own standard
// streams and exits with the program's status. Closing the connection (this process ending or
// being killed) makes the relay kill the program and everything it started.
//
// Wire format. Request: a 4-byte big-endian length, then a UTF-8 JSON object
//   {"token": secret, "argv": [program, args...], "cwd": "/unix/dir" or null,
//    "env": {"NAME": "value"}, "merge": bool}
// where merge asks for standard error to go into standard output (both handles are the same pipe
// here, so the order of the lines is kept). Reply: frames of one type byte, a 4-byte big-endian
// length and the payload: 'o' standard output bytes, 'e' standard error bytes, 'x' the end as a
// JSON object {"status": n} or {"signal": n} or {"error": "text", "status": n}.
// winsock2.h before windows.h, and shellapi.h after it: each needs what the one before declares.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Exit statuses of the launcher's own failures, as a shell reports a program it cannot run.
constexpr int kRelayUnreachable = 125;
constexpr int kProtocolError = 125;
// A pipe reader that went away ends the program as SIGPIPE would.
constexpr int kBrokenPipe = 128 + 13;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

[[noreturn]] void die(int status, const std::string& message) {
  std::fprintf(stderr, "kelloma-test-launcher: %s\n", message.c_str());
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(status));
}

// "C:\x" or "C:/x": only such a path means a file inside the Wine prefix; relative paths, options
// and Unix paths are the same on both sides.
bool isAbsoluteWindowsPath(const std::wstring& s) {
  return s.size() >= 3 && ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z')) &&
         s[1] == L':' && (s[2] == L'\\' || s[2] == L'/');
}

using UnixNameFn = char*(__cdecl*)(const wchar_t*);

// The Unix path of a Windows path, through Wine's own mapping of drives. A file that does not exist
// yet (an output file) maps through its nearest existing folder.
std::optional<std::string> unixPath(const std::wstring& path) {
  static auto fn = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (fn == nullptr) die(kProtocolError, "not running under Wine (no wine_get_unix_file_name)");
  if (char* name = fn(path.c_str())) {
    std::string out = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
  }
  size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut < 3) return std::nullopt;
  auto parent = unixPath(path.substr(0, cut));
  if (!parent) return std::nullopt;
  return *parent + "/" + utf8(path.substr(cut + 1));
}

std::string converted(const std::wstring& value) {
  if (!isAbsoluteWindowsPath(value) || value.find(L';') != std::wstring::npos) return utf8(value);
  auto path = unixPath(value);
  return path ? *path : utf8(value);
}

// Variables that describe the Windows side only; the Linux program keeps the relay's own PATH.
bool windowsOnly(const std::wstring& name) {
  std::wstring n;
  for (wchar_t c : name) n.push_back(c >= L'a' && c <= L'z' ? c - 32 : c);
  static const wchar_t* const exact[] = {L"PATH",
                                         L"PATHEXT",
                                         L"COMSPEC",
                                         L"SYSTEMROOT",
                                         L"SYSTEMDRIVE",
                                         L"WINDIR",
                                         L"WINSYSDIR",
                                         L"PROGRAMDATA",
                                         L"PROGRAMW6432",
                                         L"ALLUSERSPROFILE",
                                         L"APPDATA",
                                         L"LOCALAPPDATA",
                                         L"PUBLIC",
                                         L"USERPROFILE",
                                         L"HOMEDRIVE",
                                         L"HOMEPATH",
                                         L"LOGONSERVER",
                                         L"PROMPT",
                                         L"OS",
                                         L"COMPUTERNAME",
                                         L"USERDOMAIN",
                                         L"SESSIONNAME",
                                         L"CLIENTNAME",
                                         L"NUMBER_OF_PROCESSORS",
                                         L"TEMP",
                                         L"TMP",
                                         L"WINECONFIGDIR",
                                         L"WINEDATADIR",
                                         L"WINEHOMEDIR",
                                         L"WINEUSERLOCALE",
                                         L"WINEUSERNAME",
                                         L"KELLOMA_TEST_RELAY",
                                         L"KELLOMA_TEST_RELAY_TOKEN"};
  for (const wchar_t* e : exact) {
    if (n == e) return true;
  }
  static const wchar_t* const prefixes[] = {L"PROGRAMFILES", L"COMMONPROGRAM", L"PROCESSOR_",
                                            L"WINEDLLDIR", L"="};
  for (const wchar_t* p : prefixes) {
    if (n.rfind(p, 0) == 0) return true;
  }
  return false;
}

nlohmann::json environment() {
  nlohmann::json env = nlohmann::json::object();
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring entry = p;
    // A leading '=' belongs to the name (the per-drive current folders "=C:=C:\x").
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    std::wstring name = entry.substr(0, eq);
    if (windowsOnly(name)) continue;
    env[utf8(name)] = converted(entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// The Linux program named by the .relay file beside this executable.
std::string relayedProgram() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  size_t dot = self.find_last_of(L'.');
  size_t slash = self.find_last_of(L"\\/");
  std::wstring relayFile =
      (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)
           ? self.substr(0, dot)
           : self) +
      L".relay";
  HANDLE f = ::CreateFileW(relayFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) die(127, "cannot open " + utf8(relayFile));
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  ::CloseHandle(f);
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty()) die(127, utf8(relayFile) + " names no program");
  return converted(wide(text));
}

SOCKET connectRelay() {
  const char* address = std::getenv("KELLOMA_TEST_RELAY");
  if (address == nullptr || *address == '\0') {
    die(kRelayUnreachable, "KELLOMA_TEST_RELAY is not set (expected 127.0.0.1:PORT of the relay)");
  }
  std::string addr = address;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    die(kRelayUnreachable, "KELLOMA_TEST_RELAY is not HOST:PORT: " + addr);
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) die(kRelayUnreachable, "WSAStartup failed");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(addr.substr(0, colon).c_str(), addr.substr(colon + 1).c_str(), &hints,
                    &found) != 0 ||
      found == nullptr) {
    die(kRelayUnreachable, "cannot resolve the relay address " + addr);
  }
  SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET ||
      ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    int code = ::WSAGetLastError();
    ::freeaddrinfo(found);
    die(kRelayUnreachable, "cannot reach the relay at " + addr + " (Winsock error " +
                               std::to_string(code) + "); is tests/wine/relay.py running?");
  }
  ::freeaddrinfo(found);
  return s;
}

bool sendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int n = ::send(s, data, static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool recvAll(SOCKET s, char* data, size_t size) {
  while (size > 0) {
    int n = ::recv(s, data, static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::uint32_t bigEndian(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Writes to a standard handle; a handle the parent did not give (null) swallows the output.
bool writeOut(HANDLE h, const char* data, size_t size) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  while (size > 0) {
    DWORD wrote = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(size), &wrote, nullptr)) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (wargv == nullptr) die(kProtocolError, "cannot read the command line");

  nlohmann::json request;
  const char* token = std::getenv("KELLOMA_TEST_RELAY_TOKEN");
  request["token"] = token != nullptr ? token : "";
  request["argv"] = nlohmann::json::array({relayedProgram()});
  for (int i = 1; i < argc; ++i) request["argv"].push_back(converted(wargv[i]));
  ::LocalFree(wargv);

  std::wstring cwd(::GetCurrentDirectoryW(0, nullptr), L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  auto unixCwd = unixPath(cwd);
  request["cwd"] = unixCwd ? nlohmann::json(*unixCwd) : nlohmann::json(nullptr);
  request["env"] = environment();
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  request["merge"] = out != nullptr && out != INVALID_HANDLE_VALUE && out == err;

  SOCKET s = connectRelay();
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  unsigned char head[4] = {
      static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
      static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  if (!sendAll(s, reinterpret_cast<const char*>(head), 4) ||
      !sendAll(s, body.data(), body.size())) {
    die(kRelayUnreachable, "the relay closed the connection before taking the request");
  }

  std::vector<char> payload;
  for (;;) {
    unsigned char frame[5];
    if (!recvAll(s, reinterpret_cast<char*>(frame), 5)) {
      die(kProtocolError, "the relay closed the connection before the program ended");
    }
    payload.resize(bigEndian(frame + 1));
    if (!recvAll(s, payload.data(), payload.size())) {
      die(kProtocolError, "the relay closed the connection in the middle of a frame");
    }
    switch (frame[0]) {
      case 'o':
      case 'e':
        if (!writeOut(frame[0] == 'o' ? out : err, payload.data(), payload.size())) {
          // Nobody reads any more: closing the connection makes the relay end the program.
          ::closesocket(s);
          ::ExitProcess(kBrokenPipe);
        }
        break;
      case 'x': {
        auto end = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (end.is_discarded() || !end.is_object()) die(kProtocolError, "bad end frame from relay");
        if (end.contains("error")) {
          std::fprintf(stderr, "kelloma-test-launcher: %s\n",
                       end["error"].get<std::string>().c_str());
          std::fflush(stderr);
        }
        int status = end.contains("signal") ? 128 + end["signal"].get<int>()
                                            : end.value("status", kProtocolError);
        ::closesocket(s);
        ::ExitProcess(static_cast<UINT>(status));
      }
      default:
        die(kProtocolError, "unknown frame type from relay");
    }
  }
}
