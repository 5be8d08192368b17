/*
 * Decides whether a folder without subfolders can stand for one video or for an ordered set of
 * parts. The folder's videos are first filtered by size, so that small extras beside a main video
 * do not count. If one remains, it is the answer; if several remain, each name is split into a
 * base and a part order, and they form a set only when the bases agree and the orders differ. In
 * other cases the default LeafCollapse is returned.
 */
#include "library/multi_part.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include <re2/re2.h>

#include "library/display_names.h"
#include "library/video_files.h"
#include "util/unicode_text.h"

namespace kelloma {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kFilterFloor = 200 * kMiB;    // largest video below this: no filtering
constexpr int64_t kLeastThreshold = 50 * kMiB;  // a main video is never required to be larger
constexpr int64_t kThresholdDivisor = 20;

// The blank class is spelled out as the five ASCII blanks rather than \s, on purpose.
const RE2& partMarkerRe() {
  // The base is matched lazily, so the separators before the marker stay out of it: "Movie - CD2"
  // gives base "Movie" and number "2". The pattern is compiled once, on first use.
  static const RE2 re(
      R"re((?i)^(.*?)(?:[\t\n\f\r ._\-]*)((?:part|pt|cd|disc|disk|ep)[\t\n\f\r ._\-]*(\d{1,3}))$)re");
  return re;
}

const RE2& partOnlyRe() {
  static const RE2 re(
      R"re((?i)^(?:(?:part|pt|cd|disc|disk|ep)[\t\n\f\r ._\-]*)?(\d{1,3}|[a-f])$)re");
  return re;
}

const RE2& trailingNumberRe() {
  // Without a marker word, a separator and a non-empty base are required, and two digits are the
  // limit, so the year in "Movie 2019" is not taken for a part.
  static const RE2 re(R"re((?i)^(.+?)[\t\n\f\r ._\-]+(\d{1,2})$)re");
  return re;
}

const RE2& trailingLetterRe() {
  static const RE2 re(R"re((?i)^(.+?)[\t\n\f\r ._\-]+([a-f])$)re");
  return re;
}

std::string trimBaseChars(std::string_view s) {
  size_t b = s.find_first_not_of(" -_");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" -_");
  return std::string(s.substr(b, e - b + 1));
}

struct TaggedPart {
  RawDirVideo f;
  PartKey key;
};

}  // namespace

std::string normalizePartBase(std::string_view base) {
  return foldCase(trimBaseChars(collapseSeparators(base)));
}

// Digits may carry a sign, and a single letter counts from a = 1, so "02" and "b" both give 2.
// Empty text, other text and a number too large for int give 0, which callers cannot tell from a
// real "0".
int parsePartOrder(std::string_view text) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) return negative ? -value : value;
  }
  std::string lower = foldCase(text);
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') return lower[0] - 'a' + 1;
  return 0;
}

std::optional<PartKey> parsePartStem(std::string_view stem) {
  // The patterns match characters, so bytes that form none are made into U+FFFD first.
  const std::string s = toValidUtf8(stripTrailingNoiseTokens(stem));
  std::string base, marker, number;
  // The marker pattern must be tried first: the trailing-number pattern would also match "Movie CD
  // 2", but with "Movie CD" as the base.
  if (RE2::PartialMatch(s, partMarkerRe(), &base, &marker, &number)) {
    return PartKey{normalizePartBase(base), parsePartOrder(number)};
  }
  if (RE2::PartialMatch(s, partOnlyRe(), &number)) {
    // The empty base lets files named just "1" and "2" belong to the same set.
    return PartKey{"", parsePartOrder(number)};
  }
  if (RE2::PartialMatch(s, trailingNumberRe(), &base, &number) ||
      RE2::PartialMatch(s, trailingLetterRe(), &base, &number)) {
    return PartKey{normalizePartBase(base), parsePartOrder(number)};
  }
  return std::nullopt;
}

std::vector<RawDirVideo> filterMainDirVideos(const std::vector<RawDirVideo>& videos) {
  if (videos.size() <= 1) return videos;
  int64_t largest = 0;
  for (const RawDirVideo& v : videos) {
    if (v.Info) largest = std::max(largest, v.Info->Size);
  }
  if (largest < kFilterFloor) return videos;
  // The threshold stays at 50 MiB until the largest video passes 1000 MiB, then is a twentieth of
  // it: 4000 MiB gives 200 MiB. The largest video always meets it, so filtering never empties the
  // list.
  const int64_t threshold = std::max(largest / kThresholdDivisor, kLeastThreshold);
  std::vector<RawDirVideo> kept;
  for (const RawDirVideo& v : videos) {
    // A video of unknown size is kept, as nothing shows it to be small.
    if (!v.Info || v.Info->Size >= threshold) kept.push_back(v);
  }
  return kept;
}

std::optional<std::vector<RawDirVideo>> orderMultiPartVideos(
    const std::vector<RawDirVideo>& videos) {
  if (videos.size() < 2) return std::nullopt;
  std::vector<TaggedPart> parts;
  std::set<int> orders;
  for (const RawDirVideo& v : videos) {
    std::optional<PartKey> key = parsePartStem(stripVideoExt(v.Name));
    if (!key) return std::nullopt;
    if (!parts.empty() && key->base != parts.front().key.base) return std::nullopt;
    // A repeated order refuses the whole set, as with "Movie 1" and "Movie a"; gaps such as 1 and
    // 3 are accepted.
    if (!orders.insert(key->order).second) return std::nullopt;
    parts.push_back({v, *key});
  }
  // Orders compare as numbers, so part 10 follows part 2.
  std::sort(parts.begin(), parts.end(), [](const TaggedPart& a, const TaggedPart& b) {
    if (a.key.order != b.key.order) return a.key.order < b.key.order;
    return a.f.Name < b.f.Name;
  });
  std::vector<RawDirVideo> ordered;
  ordered.reserve(parts.size());
  for (TaggedPart& t : parts) ordered.push_back(std::move(t.f));
  return ordered;
}

LeafCollapse leafFolderCollapse(const std::string& dirPath) {
  Result<std::vector<DirItem>> items = readLibraryDir(dirPath);
  // An unreadable folder gets the same answer as one that does not collapse.
  if (!items.ok()) return {};
  return leafFolderCollapse(*items);
}

LeafCollapse leafFolderCollapse(const std::vector<DirItem>& items) {
  std::vector<RawDirVideo> videos;
  for (const DirItem& item : items) {
    if (item.IsDir) return {};  // only leaf folders collapse
    if (!item.Info || !isVideoFile(item.Name)) continue;
    videos.push_back({item.Name, item.Info});
  }
  // Filtering comes before counting: a 1500 MiB film with a 30 MiB clip has a threshold of 75 MiB
  // and collapses to a single video.
  videos = filterMainDirVideos(videos);
  if (videos.size() == 1) return {LeafCollapse::Kind::SingleVideo, std::move(videos)};
  if (videos.empty()) return {};
  std::optional<std::vector<RawDirVideo>> parts = orderMultiPartVideos(videos);
  if (!parts) return {};
  return {LeafCollapse::Kind::MultiPart, std::move(*parts)};
}

}  // namespace kelloma
