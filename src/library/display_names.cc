#include "library/display_names.h"

#include <unordered_set>

#include <re2/re2.h>

#include "library/video_files.h"
#include "util/unicode_text.h"

namespace kelloma {

namespace {

// Characters cut from both ends of a word, and from the joined title (which adds the space).
constexpr std::u32string_view kWordTrim = U"-\u2013\u2014|:,;";
constexpr std::u32string_view kTitleTrim = U" -\u2013\u2014|:,;";

bool inSet(std::u32string_view set, const Utf8Char& c) {
  return c.Valid && set.find(c.CodePoint) != std::u32string_view::npos;
}

std::string trimChars(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    Utf8Char c = decodeUtf8At(s, 0);
    if (!inSet(set, c)) break;
    s.remove_prefix(c.Width);
  }
  while (!s.empty()) {
    Utf8Char c = decodeLastUtf8(s);
    if (!inSet(set, c)) break;
    s.remove_suffix(c.Width);
  }
  return std::string(s);
}

}  // namespace

bool isNoiseToken(std::string_view word) {
  static const std::unordered_set<std::string_view> tokens(noiseTokens.begin(), noiseTokens.end());
  return tokens.count(foldCase(word)) != 0;
}

const re2::RE2& bracketRe() {
  static const RE2 re(R"re([\[\(【（][^\]\)】）]{1,48}[\]\)】）])re");
  return re;
}

std::string collapseSeparators(std::string_view text) {
  // By hand rather than by a pattern: every listed name passes through here, and the separators
  // are ASCII bytes, which never occur inside a multi-byte character.
  std::string s;
  s.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    const bool sep =
        c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '.' || c == '_';
    if (!sep) {
      s += c;
    } else if (!inRun) {
      s += ' ';
    }
    inRun = sep;
  }
  return s;
}

bool allNoiseHyphenated(std::string_view token) {
  size_t pieces = 0;
  bool allNoise = true;
  size_t start = 0;
  for (;;) {
    size_t dash = token.find('-', start);
    std::string_view piece =
        token.substr(start, dash == std::string_view::npos ? dash : dash - start);
    ++pieces;
    if (!piece.empty() && !isNoiseToken(piece)) allNoise = false;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return pieces >= 2 && allNoise;
}

std::string cleanTokens(std::string_view text) {
  std::string joined;
  for (const std::string& raw : splitUnicodeSpace(collapseSeparators(text))) {
    std::string word = trimChars(raw, kWordTrim);
    if (word.empty() || isNoiseToken(word)) continue;
    if (word.find('-') != std::string::npos && allNoiseHyphenated(word)) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return trimChars(joined, kTitleTrim);
}

std::string cleanDisplayName(std::string_view name) {
  // The patterns match characters, so bytes that form none are made into U+FFFD first.
  const std::string arg = toValidUtf8(name);
  const std::string stem = stripVideoExt(arg);
  const std::string base(trimUnicodeSpace(stem));
  if (base.empty()) return arg;

  std::string untagged = base;
  // Most names hold no bracket at all, and a search is far cheaper than the pattern.
  const bool bracketed = base.find_first_of("[(") != std::string::npos ||
                         base.find("【") != std::string::npos ||
                         base.find("（") != std::string::npos;
  if (bracketed) RE2::GlobalReplace(&untagged, bracketRe(), " ");
  if (std::string title = cleanTokens(untagged); !title.empty()) return title;

  // Nothing but tags: keep what the brackets held. Full-width parentheses stay, as text.
  std::string unbracketed;
  for (size_t i = 0; i < base.size();) {
    Utf8Char c = decodeUtf8At(base, i);
    if (inSet(U"[]()【】", c)) {
      unbracketed += ' ';
    } else {
      unbracketed.append(base, i, c.Width);
    }
    i += c.Width;
  }
  if (std::string title = cleanTokens(unbracketed); !title.empty()) return title;

  // Nothing but noise: show the tags themselves rather than nothing.
  const std::string spaced = collapseSeparators(base);
  return std::string(trimUnicodeSpace(spaced));
}

std::string stripTrailingNoiseTokens(std::string_view stem) {
  std::string_view s = trimUnicodeSpace(stem);
  for (;;) {
    size_t cut = s.find_last_of(" ._-");
    if (cut == std::string_view::npos || cut == 0) return std::string(s);
    std::string_view tail = trimUnicodeSpace(s.substr(cut + 1));
    if (!tail.empty() && !isNoiseToken(tail)) return std::string(s);
    s = trimUnicodeSpace(s.substr(0, cut));
  }
}

}  // namespace kelloma
