// SHA-1 and SHA-256 digests, written as lowercase hexadecimal: thumbnail names, video
// fingerprints, checks of downloaded files. The functions keep no shared state and may be called
// from any thread; one Sha256 object is fed by one thread at a time. The system's digest library
// fails only when memory runs out, which throws std::bad_alloc like any allocation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelloma {

// The SHA-1 digest of data: 40 hex digits.
std::string sha1Hex(std::string_view data);
// The SHA-256 digest of data: 64 hex digits.
std::string sha256Hex(std::string_view data);

// A SHA-256 digest of data given in pieces, for content too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece.
  void update(std::string_view piece);
  // The digest of every piece given so far: 64 hex digits. Afterwards the object starts over.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelloma
