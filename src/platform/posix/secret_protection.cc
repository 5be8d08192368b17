// AES-256-GCM under a random 32-byte key kept in a file only the user can read. Stored form:
// "enc:v1:" + base64(nonce[12] || ciphertext || tag[16]).
#include "platform/secret_protection.h"
#include "util/mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelloma {
namespace {

constexpr size_t kKeySize = 32;
// This is the default nonce length of GCM in OpenSSL, so no call below has to set it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFileName = "secret.key";

using Key = std::array<unsigned char, kKeySize>;

Mutex keyFileMu;  // two first uses must not each make a key

// An existing key file is never replaced, even when it cannot be read: the secrets protected
// with it would be lost for good, and a key file that comes back readable brings them back.
Result<Key> loadOrCreateKey(const std::string& dir) {
  MutexLock lock(keyFileMu);
  std::string path = dir + "/" + kKeyFileName;
  Key key{};
  // With O_NOFOLLOW a symbolic link at this path fails with an error other than ENOENT, so it is
  // reported and no key is made.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ssize_t n = ::read(fd, key.data(), key.size());
    char extra = 0;
    // Trying for one more byte tells a longer file from a key: 33 bytes are refused just as 31
    // are.
    bool whole = n == static_cast<ssize_t>(key.size()) && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    if (!whole) return Error("secret key: " + path + " is not a key file");
    return key;
  }
  // Only a missing file goes on to the creation of a key.
  if (errno != ENOENT) {
    return Error("secret key: cannot read " + path + ": " + std::strerror(errno));
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error("secret key: no random bytes");
  }
  // The key gets its final name only after it has been written and synced in full under this one.
  std::string tmp = path + ".tmp";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("secret key: cannot write " + path);
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  // link, unlike rename, refuses to replace a key file that appeared meanwhile.
  written = written && ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  // Also reached when another process linked its key first; the next call then reads that key.
  if (!written) return Error("secret key: cannot write " + path);
  return key;
}

std::string base64Encode(const std::vector<unsigned char>& in) {
  // Four characters for every three bytes begun: 28 bytes give 40. EVP_EncodeBlock also writes a
  // NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::vector<unsigned char>> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Error("secret: malformed");
  std::vector<unsigned char> out(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Error("secret: malformed");
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: 40 characters ending
  // in "==" decode to 30 bytes, of which 28 are data.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Owns the context, so that every return path frees it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<std::string> SecretProtector::protect(std::string_view plain) const {
  auto key = loadOrCreateKey(keyDir_);
  if (!key) return key.error();
  // Laid out in its stored order: a 5-byte text takes 33 bytes, with the nonce at 0, the
  // ciphertext at 12 and the tag at 28 - 11 = 17.
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  // Drawn anew for each call, since GCM loses its protection when a nonce repeats under the same
  // key.
  if (RAND_bytes(blob.data(), kNonceSize) != 1) return Error("secret: no random bytes");
  CipherCtx c;
  int len = 0;
  bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) == 1;
  ok = ok && EVP_EncryptUpdate(c.ctx, blob.data() + kNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  // GCM needs no padding, so this adds no bytes: the ciphertext is as long as the text and the tag
  // follows directly.
  ok = ok && EVP_EncryptFinal_ex(c.ctx, blob.data() + kNonceSize + len, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Error("secret: encryption failed");
  return std::string(kProtectedPrefix) + base64Encode(blob);
}

Result<std::string> SecretProtector::unprotect(std::string_view stored) const {
  // A value without the prefix counts as plain text and is returned unchanged.
  if (!isProtected(stored)) return std::string(stored);
  auto blob = base64Decode(stored.substr(kProtectedPrefix.size()));
  if (!blob) return blob.error();
  // Keeps textSize below from wrapping around; exactly 28 bytes stand for an empty text.
  if (blob->size() < kNonceSize + kTagSize) return Error("secret: malformed");
  auto key = loadOrCreateKey(keyDir_);
  if (!key) return key.error();
  size_t textSize = blob->size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  CipherCtx c;
  int len = 0;
  unsigned char* tag = blob->data() + kNonceSize + textSize;
  bool ok = c.ctx &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) == 1;
  ok = ok && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                               blob->data() + kNonceSize, static_cast<int>(textSize)) == 1;
  // The tag has to be set before EVP_DecryptFinal_ex, which compares it.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  ok = ok &&
       EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // plain is already filled by now, but is handed out only when the tag matched; a different key
  // or an altered blob ends here.
  if (!ok) return Error("secret: cannot be read with this user's key");
  return plain;
}

}  // namespace kelloma
