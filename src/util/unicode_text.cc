/*
 * Decodes, checks, repairs, trims, splits and case-folds byte strings that may hold broken UTF-8.
 * The forward loops advance by the width decodeUtf8At returns, which is at least 1, or by one byte
 * for ASCII, so they end on any input. Folding looks a code point up in a table of runs, and
 * appendUtf8 turns the result back into bytes.
 */
#include "util/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelloma {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A run of code points Lo, Lo + Step, ... up to Hi whose simple case foldings lie Delta away.
struct FoldRun {
  char32_t Lo;
  char32_t Hi;
  int32_t Step;
  int32_t Delta;
};

// The runs must be sorted by Lo and must not overlap: foldCaseRune finds its place by binary
// search and then tests a single run.
constexpr FoldRun kFoldRuns[] = {
#include "util/case_fold_table.inc"
};

}  // namespace

Utf8Char decodeUtf8At(std::string_view s, size_t pos) {
  // Only one byte is given up even when several looked like one character, so decoding resumes at
  // the very next byte: E2 82 41 yields two invalid bytes and then "A".
  const Utf8Char invalid{kReplacement, 1, false};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  // Checked before any further byte is read, so a sequence cut off by the end of s never reads
  // past it.
  if (s.size() - pos < width) return invalid;
  unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return invalid;
  // The mask strips the length marker from the first byte, and each later byte adds six bits. For
  // C3 A9 the width is 2, 0x7F >> 2 is 0x1F, which leaves 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t cp = b0 & (0x7F >> width);
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    unsigned char b = byte(pos + i);
    if (!isContinuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true};
}

Utf8Char decodeLastUtf8(std::string_view s) {
  size_t end = s.size();
  size_t start = end - 1;
  // A character has at most four bytes, so the search for its first byte goes back no more than
  // three from the last.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  Utf8Char c = decodeUtf8At(s, start);
  // The decoded character must end exactly where s ends. In C3 A9 80 the search stops at C3, whose
  // character covers two of the three bytes, so the final 80 is reported as an invalid byte of its
  // own.
  if (start + c.Width != end) return {kReplacement, 1, false};
  return c;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Names and texts are mostly ASCII, which needs no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Char c = decodeUtf8At(s, i);
    if (!c.Valid) return false;
    i += c.Width;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  // A replacement takes three bytes where one stood, so the extra 8 cover four of them; with more,
  // the string may have to reallocate.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decodeUtf8At(s, i);
    if (c.Valid) {
      out.append(s.substr(i, c.Width));
    } else {
      appendUtf8(out, kReplacement);
    }
    i += c.Width;
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    Utf8Char c = decodeUtf8At(s, 0);
    if (!c.Valid || !isUnicodeSpace(c.CodePoint)) break;
    s.remove_prefix(c.Width);
  }
  // The first loop may have emptied s, and decodeLastUtf8 needs at least one byte, hence the same
  // test here.
  while (!s.empty()) {
    Utf8Char c = decodeLastUtf8(s);
    if (!c.Valid || !isUnicodeSpace(c.CodePoint)) break;
    s.remove_suffix(c.Width);
  }
  return s;
}

std::vector<std::string> splitUnicodeSpace(std::string_view s) {
  std::vector<std::string> words;
  // npos means that no word is open. An invalid byte is not a space, so it opens or continues a
  // word.
  size_t wordStart = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decodeUtf8At(s, i);
    bool space = c.Valid && isUnicodeSpace(c.CodePoint);
    if (space && wordStart != std::string_view::npos) {
      words.emplace_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += c.Width;
  }
  if (wordStart != std::string_view::npos) words.emplace_back(s.substr(wordStart));
  return words;
}

char32_t foldCaseRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // The last run starting at or before cp.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                             [](char32_t v, const FoldRun& r) { return v < r.Lo; });
  // cp lies before the first run, so there is no earlier run to look at.
  if (it == std::begin(kFoldRuns)) return cp;
  const FoldRun& run = *std::prev(it);
  // A run with a Step above 1 skips code points: with Lo 0x100 and Step 2, 0x101 leaves remainder
  // 1 and is returned unchanged.
  if (cp > run.Hi || (cp - run.Lo) % run.Step != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + run.Delta);
}

std::string foldCase(std::string_view s) {
  std::string out;
  // Only an estimate, since folding can change the byte length: U+212A takes three bytes and folds
  // to the one-byte "k".
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
      out += static_cast<char>(foldCaseRune(b));  // ASCII needs no decoding
      ++i;
      continue;
    }
    Utf8Char c = decodeUtf8At(s, i);
    if (!c.Valid) {
      out.append(s.substr(i, c.Width));  // a stray byte stays as it is
    } else {
      appendUtf8(out, foldCaseRune(c.CodePoint));
    }
    i += c.Width;
  }
  return out;
}

// Identical bytes match without building the two folded copies.
bool equalFold(std::string_view a, std::string_view b) {
  return a == b || foldCase(a) == foldCase(b);
}

}  // namespace kelloma
