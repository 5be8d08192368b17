#include "platform/digest.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

// Published test vectors: a wrong algorithm, byte order or letter case shows here.
TEST(DigestTest, KnownVectorsInLowercaseHex) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string data;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1Hex(c.data), c.sha1) << c.data.size();
    EXPECT_EQ(sha256Hex(c.data), c.sha256) << c.data.size();
  }
}

TEST(DigestTest, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  Sha256 md;
  for (size_t at = 0; at < data.size(); at += 4099)
    md.update(std::string_view(data).substr(at, 4099));
  md.update("");
  EXPECT_EQ(md.finishHex(), sha256Hex(data));
  md.update("abc");
  EXPECT_EQ(md.finishHex(), sha256Hex("abc")) << "a finished digest starts over";
}

}  // namespace
}  // namespace kelloma
