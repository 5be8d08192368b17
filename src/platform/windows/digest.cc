// Digests through the system's CNG provider (BCrypt), so the Windows build needs no crypto library.
#include "platform/digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace kelloma {
namespace {

std::string toHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: 0xa7 gives "a7".
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0x0f]);
  }
  return hex;
}

// NTSTATUS is signed, and warnings and errors have the top bit set, so they read as negative.
bool ok(NTSTATUS status) { return status >= 0; }

// Opened once for the whole process and never closed; an algorithm handle may make hashes on any
// thread.
BCRYPT_ALG_HANDLE openAlgorithm(const wchar_t* name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!ok(::BCryptOpenAlgorithmProvider(&h, name, nullptr, 0))) throw std::bad_alloc();
  return h;
}

BCRYPT_ALG_HANDLE algorithm(bool sha256) {
  // Both algorithms are opened on the first call, whichever is asked for. Initialisation of local
  // statics is thread-safe, and one that throws is tried again on the next call.
  static BCRYPT_ALG_HANDLE sha1 = openAlgorithm(BCRYPT_SHA1_ALGORITHM);
  static BCRYPT_ALG_HANDLE sha2 = openAlgorithm(BCRYPT_SHA256_ALGORITHM);
  return sha256 ? sha2 : sha1;
}

BCRYPT_HASH_HANDLE newHash(bool sha256) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // With a null buffer of size 0, CNG allocates the hash object's memory itself.
  if (!ok(::BCryptCreateHash(algorithm(sha256), &h, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
  return h;
}

void feed(BCRYPT_HASH_HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // ULONG has 32 bits, so long data goes in chunks of at most 1 GiB: 2.5 GiB takes three calls.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    if (!ok(::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0))) {
      throw std::bad_alloc();
    }
    data.remove_prefix(n);
  }
}

std::string finish(BCRYPT_HASH_HANDLE h, size_t size) {
  unsigned char digest[32];
  // size must be the algorithm's exact digest length, 20 for SHA-1 or 32 for SHA-256; the hex text
  // is twice that.
  if (!ok(::BCryptFinishHash(h, digest, static_cast<ULONG>(size), 0))) throw std::bad_alloc();
  return toHex(digest, size);
}

std::string digestHex(std::string_view data, bool sha256) {
  BCRYPT_HASH_HANDLE h = newHash(sha256);
  // feed and finish can throw, so the handle is destroyed on both ways out.
  try {
    feed(h, data);
    std::string hex = finish(h, sha256 ? 32 : 20);
    ::BCryptDestroyHash(h);
    return hex;
  } catch (...) {
    ::BCryptDestroyHash(h);
    throw;
  }
}

}  // namespace

std::string sha1Hex(std::string_view data) { return digestHex(data, false); }

std::string sha256Hex(std::string_view data) { return digestHex(data, true); }

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // Null when newHash threw in the constructor or in finishHex.
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = newHash(true); }

Sha256::~Sha256() = default;

// Piece boundaries don't affect the digest: "ab" then "c" hashes as "abc".
void Sha256::update(std::string_view piece) { feed(state_->hash, piece); }

std::string Sha256::finishHex() {
  std::string hex = finish(state_->hash, 32);
  ::BCryptDestroyHash(state_->hash);
  // Cleared first, so that if newHash throws, ~State does not destroy the old handle twice.
  state_->hash = nullptr;
  // A finished hash takes no more data; a new one lets the object start another digest.
  state_->hash = newHash(true);
  return hex;
}

}  // namespace kelloma
