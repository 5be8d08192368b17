// Secrets protected by the system's per-user data protection (DPAPI, CryptProtectData): only this
// Windows user on this machine can read them back, and there is no key file to keep. Stored form:
// kProtectedPrefix ("dpapi:v1:") + base64 of the protected blob. The key folder is not needed here.
#include "platform/secret_protection.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <vector>

#include "platform/windows/wide.h"

namespace kelloma {
namespace {

// What the POSIX build protects with its key file: no key here can read it, and it must not pass
// for a plain value.
constexpr std::string_view kKeyFilePrefix = "enc:v1:";

std::string base64Encode(const BYTE* data, DWORD size) {
  DWORD n = 0;
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!::CryptBinaryToStringA(data, size, flags, nullptr, &n)) return "";
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(data, size, flags, out.data(), &n)) return "";
  out.resize(n);
  return out;
}

Result<std::vector<BYTE>> base64Decode(std::string_view in) {
  DWORD n = 0;
  if (in.empty() || in.size() % 4 != 0 ||
      !::CryptStringToBinaryA(in.data(), static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64,
                              nullptr, &n, nullptr, nullptr)) {
    return Error("secret: malformed");
  }
  std::vector<BYTE> out(n);
  if (!::CryptStringToBinaryA(in.data(), static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64,
                              out.data(), &n, nullptr, nullptr)) {
    return Error("secret: malformed");
  }
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> SecretProtector::protect(std::string_view plain) const {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"Kelloma", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return Error("secret: encryption failed: " + systemMessage(::GetLastError()));
  }
  std::string text = base64Encode(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  if (text.empty()) return Error("secret: encryption failed");
  return std::string(kProtectedPrefix) + text;
}

Result<std::string> SecretProtector::unprotect(std::string_view stored) const {
  if (stored.starts_with(kKeyFilePrefix)) {
    return Error("secret: protected with another system's key");
  }
  if (!isProtected(stored)) return std::string(stored);
  auto blob = base64Decode(stored.substr(kProtectedPrefix.size()));
  if (!blob) return blob.error();
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return Error("secret: cannot be read with this user's key");
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace kelloma
