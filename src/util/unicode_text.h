// UTF-8 text helpers for names that come from disk. Names are bytes: a byte that does not start a
// valid UTF-8 sequence (stray continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, truncated sequences) counts as one character of its own, never as white space or a
// letter, so every function here accepts any byte string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelloma {

// One decoded character: its code point (U+FFFD for an invalid byte), its width in bytes (an
// invalid byte is 1 wide) and whether it was validly encoded.
struct Utf8Char {
  char32_t CodePoint = 0;
  size_t Width = 0;
  bool Valid = false;
};

// The character starting at byte pos of s. Precondition: pos < s.size().
Utf8Char decodeUtf8At(std::string_view s, size_t pos);
// The last character of s. Precondition: s is not empty.
Utf8Char decodeLastUtf8(std::string_view s);
// Appends the UTF-8 form of cp (U+FFFD for a value that is no Unicode scalar).
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view s);
// s with every invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string toValidUtf8(std::string_view s);

// Unicode white space: the ASCII blanks tab, line feed, vertical tab, form feed, carriage return
// and space, U+0085, U+00A0, and the space separators of categories Zs, Zl and Zp (U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t cp);
// s without Unicode white space at either end: a view into s.
std::string_view trimUnicodeSpace(std::string_view s);
// The words of s: maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string> splitUnicodeSpace(std::string_view s);

// The simple (one to one) Unicode case folding of cp (CaseFolding.txt, rows C and S); cp itself
// when it has none. For nearly every letter that is its lower-case form, so this is what
// "lower-cased" means wherever names, tags and keys are compared or sorted.
char32_t foldCaseRune(char32_t cp);
// s with every character folded by foldCaseRune; invalid bytes are kept as they are.
std::string foldCase(std::string_view s);
// True when a and b are equal after foldCase.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kelloma
