#include "platform/windows/random_name.h"

#include <windows.h>

#include <bcrypt.h>

#include <vector>

namespace kelloma {

Result<std::string> randomNamePart(size_t count) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> random(count);
  if (::BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return Error("no random bytes");
  }
  std::string out;
  // A slight lean towards the first characters costs nothing: the name needs to be unguessable
  // and unused, not uniform.
  for (unsigned char b : random) out += kChars[b % 36];
  return out;
}

}  // namespace kelloma
