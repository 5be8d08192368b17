// Protection of secrets at rest with a per-user key. A protected value is text that starts with
// kProtectedPrefix; anything else is a plain value from before protection was used. A protector
// keeps only its key folder, so any thread may use it; the key file is made once, atomically.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

#ifdef _WIN32
// The system's per-user data protection (DPAPI) holds the key; the key folder goes unused.
inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";
#else
// A random key in a file of the key folder that only the user can read.
inline constexpr std::string_view kProtectedPrefix = "enc:v1:";
#endif

class SecretProtector {
 public:
  // keyDir holds the per-user key file, made on first use.
  explicit SecretProtector(std::string keyDir) : keyDir_(std::move(keyDir)) {}

  static bool isProtected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }
  // The protected form of a non-empty plain value.
  Result<std::string> protect(std::string_view plain) const;
  // The plain value of a stored one; a value without the prefix is returned as it is. Fails when
  // the value was protected with another key or was altered.
  Result<std::string> unprotect(std::string_view stored) const;

 private:
  std::string keyDir_;
};

}  // namespace kelloma
