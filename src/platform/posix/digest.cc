/*
 * Computes SHA-1 and SHA-256 digests as lowercase hex through OpenSSL's EVP calls, either of one
 * whole text or piece by piece with Sha256. A failing OpenSSL call is thrown as std::bad_alloc,
 * since the results have no room for an error.
 */
#include "platform/digest.h"

#include <new>

#include <openssl/evp.h>

namespace kelloma {
namespace {

// The high half of a byte comes first: 0x3c gives "3", then "c". SHA-256's 32 bytes make 64
// characters.
std::string toHex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0x0f]);
  }
  return hex;
}

std::string digestHex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) throw std::bad_alloc();
  return toHex(digest, n);
}

}  // namespace

std::string sha1Hex(std::string_view data) { return digestHex(data, EVP_sha1()); }

std::string sha256Hex(std::string_view data) { return digestHex(data, EVP_sha256()); }

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the context's digest, so it is started anew at once and the object can hash
  // another text.
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &n) != 1 ||
      EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return toHex(digest, n);
}

}  // namespace kelloma
