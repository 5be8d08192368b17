/*
 * Checks the UTF-8 helpers on valid, malformed and non-ASCII text: decoding from the front and the
 * back, repair, trimming, splitting and case folding. Malformed bytes must never stop a function:
 * decoding reports them as U+FFFD of width 1, and the space and case functions pass them through
 * unchanged.
 */
#include "util/unicode_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(UnicodeText, Decoding) {
  struct Case {
    std::string bytes;
    char32_t cp;
    size_t width;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A", 'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe6\xb5\xb7", 0x6D77, 3, true},
      {"\xf0\x9f\x8e\xac", 0x1F3AC, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xc0\xaf", 0xFFFD, 1, false},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe6\xb5", 0xFFFD, 1, false},          // truncated
      {"\xe6\x41\x41", 0xFFFD, 1, false},      // continuation missing
      {"\xff", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    // Width 1 on an error lets a caller step past just the bad byte and try again at the next one.
    Utf8Char got = decodeUtf8At(c.bytes, 0);
    EXPECT_EQ(got.CodePoint, c.cp) << c.bytes;
    EXPECT_EQ(got.Width, c.width) << c.bytes;
    EXPECT_EQ(got.Valid, c.valid) << c.bytes;
  }
  EXPECT_EQ(decodeLastUtf8("ab\xe6\xb5\xb7").CodePoint, 0x6D77u);
  // The last character is incomplete, so only its final byte is taken, not the whole broken
  // sequence.
  EXPECT_EQ(decodeLastUtf8("ab\xe6\xb5").Width, 1u);
  EXPECT_EQ(decodeLastUtf8("\x80\x80\x80\x80\x80").Width, 1u);
  // The ff becomes one U+FFFD, z is kept, and the cut-off pair e6 b5 becomes two, one for each
  // byte.
  EXPECT_EQ(toValidUtf8("a\xffz\xe6\xb5"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(toValidUtf8("\xe6\xb5\xb7"), "\xe6\xb5\xb7");
}

// Space includes the ideographic, no-break and em spaces and the line separator. Runs of it give
// no empty parts, and a stray byte counts as text, so it is neither trimmed nor a place to split.
TEST(UnicodeText, WhiteSpace) {
  EXPECT_EQ(trimUnicodeSpace("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(trimUnicodeSpace("\xff "), "\xff");
  EXPECT_EQ(trimUnicodeSpace(" \u2003 "), "");
  EXPECT_EQ(splitUnicodeSpace(" a\u3000b\v\vc\u2028"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitUnicodeSpace("x\xffy z"), (std::vector<std::string>{"x\xffy", "z"}));
  EXPECT_TRUE(splitUnicodeSpace(" \u3000 ").empty());
}

TEST(UnicodeText, CaseFolding) {
  // Folding maps one character to one character. The literal around the ff byte is split because a
  // hex escape would otherwise take the following B as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00c0\u00c9\u00ce\u00d8\u00de", "\u00e0\u00e9\u00ee\u00f8\u00fe"},
      {"\u00d7", "\u00d7"},  // the multiplication sign has no case
      {"\u0100\u0101\u0139\u013a", "\u0101\u0101\u013a\u013a"},
      {"\u0130", "\u0130"},                     // its folding to "i" is Turkish only (row T)
      {"\u00df\u1e9e", "\u00df\u00df"},         // sharp s stays one letter (row S, not F)
      {"\u03c2\u017f\u00b5", "\u03c3s\u03bc"},  // final sigma, long s, micro sign
      {"\u13f8\uab70", "\u13f0\u13a0"},         // Cherokee folds to its capitals
      {"\u00c9T\u00c9.mkv", "\u00e9t\u00e9.mkv"},
      {"\u212a", "k"},  // KELVIN SIGN
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
      {"\u0416\u0401", "\u0436\u0451"},
      {"\uff21\uff3a", "\uff41\uff5a"},  // full-width letters
      {"\U00010400", "\U00010428"},      // Deseret
      {"\u6d77", "\u6d77"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(foldCase(in), want) << in;
  // Both sides mix upper and lower case, so folding only one of them would not make them equal.
  EXPECT_TRUE(equalFold("\u00c9t\u00e9", "\u00e9T\u00c9"));
  EXPECT_TRUE(equalFold("\uff2d\uff4f\uff56\uff49\uff45", "\uff4d\uff2f\uff36\uff29\uff25"));
  // Only case is ignored: an accent or a trailing space still makes a difference.
  EXPECT_FALSE(equalFold("\u00e9", "e"));
  EXPECT_FALSE(equalFold("Movie", "Movie "));
}

}  // namespace
}  // namespace kelloma
