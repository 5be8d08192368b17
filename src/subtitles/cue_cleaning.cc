#include "subtitles/cue_cleaning.h"

#include <algorithm>
#include <string>

#include "util/unicode_text.h"

namespace kelloma {
namespace {

constexpr int64_t kMinCueMs = 1200;  // length given to a cue that does not end after it starts
constexpr int64_t kMaxCueMs = 7500;
constexpr int64_t kOverlapSlackMs = 200;
constexpr int64_t kRepeatGapMs = 2500;
constexpr size_t kMinRepeatChars = 5;
constexpr size_t kMaxRepeatUnit = 6;

// Characters stripped from both ends before the repetition test.
constexpr std::u32string_view kEdgeChars =
    U"\u3002\u3001.,!?\uFF01\uFF1F\u2026\u30FC\u301C~\u266A\u266B[]()\uFF08\uFF09\u300C\u300D ";

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decodeUtf8At(s, i);
    // Invalid bytes stay distinct from each other and from every real character.
    out.push_back(c.Valid ? c.CodePoint : char32_t(0x110000 + uint8_t(s[i])));
    i += c.Width;
  }
  return out;
}

bool isEdgeChar(char32_t c) { return kEdgeChars.find(c) != std::u32string_view::npos; }

// One unit of p characters repeated, for some p from 1 to 6 with at least five repeats.
bool isRepeatedUnit(const std::vector<char32_t>& chars) {
  size_t n = chars.size();
  if (n < kMinRepeatChars) return false;
  for (size_t p = 1; p <= kMaxRepeatUnit && n >= kMinRepeatChars * p; ++p) {
    if (n % p != 0) continue;
    bool same = true;
    for (size_t i = p; i < n && same; ++i) same = chars[i] == chars[i - p];
    if (same) return true;
  }
  return false;
}

// Every run of ASCII white space replaced by one blank.
std::string collapseSpaceRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if (space) {
      if (!inRun) out.push_back(' ');
    } else {
      out.push_back(c);
    }
    inRun = space;
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& hallucinationPhrases() {
  static const std::vector<std::string_view> phrases{
      "ご視聴ありがとうございました",
      "ご視聴ありがとうございます",
      "チャンネル登録",
      "高評価よろしく",
      "字幕作成",
      "字幕は自動生成",
      "おやすみなさい",
      "thank you for watching",
      "thanks for watching",
      "please subscribe",
      "subtitles by",
      // Credit line of a volunteer subtitling community, learned by the recognizer from the
      // captions it was trained on and produced on silence.
      "amara.org",
      "mbc 뉴스",
  };
  return phrases;
}

bool isHallucinationText(std::string_view text) {
  std::string_view t = trimUnicodeSpace(text);
  if (t.empty()) return true;
  std::string lower = foldCase(t);
  for (std::string_view phrase : hallucinationPhrases()) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  std::vector<char32_t> chars = codePoints(t);
  auto first = std::find_if_not(chars.begin(), chars.end(), isEdgeChar);
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), isEdgeChar);
  std::vector<char32_t> inner(first, last.base());
  if (inner.empty()) return true;
  return isRepeatedUnit(inner);
}

std::vector<SubCue> cleanAndDedupeCues(std::vector<SubCue> cues) {
  std::stable_sort(cues.begin(), cues.end(), [](const SubCue& a, const SubCue& b) {
    return a.StartMs != b.StartMs ? a.StartMs < b.StartMs : a.EndMs < b.EndMs;
  });
  std::vector<SubCue> kept;
  int repeats = 0;
  for (SubCue& cue : cues) {
    std::string text(trimUnicodeSpace(collapseSpaceRuns(cue.Text)));
    if (isHallucinationText(text)) continue;
    if (cue.EndMs <= cue.StartMs) cue.EndMs = cue.StartMs + kMinCueMs;
    if (cue.EndMs - cue.StartMs > kMaxCueMs) cue.EndMs = cue.StartMs + kMaxCueMs;
    if (!kept.empty()) {
      SubCue& prev = kept.back();
      bool sameText = equalFold(text, prev.Text);
      // The overlap of neighbouring chunks recognises the same line twice.
      if (sameText && cue.StartMs < prev.EndMs - kOverlapSlackMs) continue;
      if (!sameText || cue.StartMs - prev.EndMs >= kRepeatGapMs) {
        repeats = 0;
      } else if (repeats + 1 >= 2) {
        continue;
      } else {
        ++repeats;
      }
      if (prev.EndMs > cue.StartMs) prev.EndMs = cue.StartMs;
    }
    cue.Text = std::move(text);
    kept.push_back(std::move(cue));
  }
  return kept;
}

}  // namespace kelloma
