/*
 * Converts subtitle files to sorted cue lists and cue lists back to SRT. File content is first
 * decoded to UTF-8, then the extension picks one of two line-based parsers. Both normalise line
 * ends through prepareText, turn time stamps into milliseconds with the shared digit helpers, drop
 * cues that are empty or do not end after they start, and sort last. The helpers signal unreadable
 * numbers with nullopt; the SRT side turns that into 0, while the ASS side drops the event.
 */
#include "subtitles/subtitle_formats.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/file_io.h"
#include "subtitles/subtitle_encoding.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// The expressions are pure ASCII, so byte-wise (Latin-1) matching finds exactly what UTF-8
// matching finds in valid text, and still matches around invalid UTF-8 bytes instead of skipping
// a tag or a time line that happens to sit next to them.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Eight groups, four per side: hours with their ":", minutes, seconds, fraction. parseSRTOrVTT
// reads them by index, so a changed group means changing its g array and sv calls too. The pattern
// has no anchors, which lets WebVTT cue settings follow the end time.
const RE2& timeLineRe() {
  static const RE2 re(
      R"((\d{1,2}:)?(\d{1,2}):(\d{2})[,.](\d{1,3})\s*-->\s*(\d{1,2}:)?(\d{1,2}):(\d{2})[,.](\d{1,3}))",
      byteOptions());
  return re;
}

// Needs at least one character between the brackets, so "<>" stays in the text, as does a "<" that
// is never closed.
const RE2& markupTagRe() {
  static const RE2 re(R"(<[^>]+>)", byteOptions());
  return re;
}

const RE2& overrideBlockRe() {
  static const RE2 re(R"(\{[^}]*\})", byteOptions());
  return re;
}

// Longest ASS line read; a longer one ends the parse.
constexpr size_t kMaxAssLine = 64 * 1024;

// Drops a UTF-8 byte-order mark and turns CR LF and lone CR into LF.
std::string prepareText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      // CR LF must count as one line break. As two, it would put an empty line after every text
      // line, and parseSRTOrVTT ends a cue at the first empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A non-empty run of ASCII digits that fits in 64 bits.
std::optional<int64_t> readDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks v * 10 + digit against the maximum without computing it, since signed overflow is
    // undefined. With v = 922337203685477580, a "7" still fits (the bound is exactly v), while an
    // "8" lowers the bound by one and is refused.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A fraction of a second right-padded with "0" and cut to milliseconds; unreadable gives 0.
int64_t fractionMs(std::string_view fraction) {
  // Digits past the third are cut, not rounded: "25" becomes "250", and "4567" becomes "456".
  std::string f(fraction.substr(0, 3));
  f.resize(3, '0');
  return readDigits(f).value_or(0);
}

// h:m:s plus ms as milliseconds; nullopt when that does not fit in 64 bits.
std::optional<int64_t> combineMs(int64_t h, int64_t m, int64_t s, int64_t ms) {
  // 128 bits because readDigits lets hours be as large as the 64-bit maximum, and multiplying that
  // by 3600 and 1000 would overflow. The inputs are not negative, so only the upper bound is
  // tested.
  __int128 total = (static_cast<__int128>(h) * 3600 + static_cast<__int128>(m) * 60 + s) * 1000;
  total += ms;
  if (total > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(total);
}

// Splits at sep into at most n pieces, the last holding the unsplit rest.
std::vector<std::string_view> splitAtMost(std::string_view s, char sep, size_t n) {
  // For n = 3, "a,b,c,d" gives "a", "b" and "c,d"; n of 0 or 1 gives the whole text. The pieces
  // are views into s, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  out.push_back(s);
  return out;
}

void sortCues(std::vector<SubCue>& cues) {
  // Stable, so cues with the same start and end stay in file order.
  std::stable_sort(cues.begin(), cues.end(), [](const SubCue& a, const SubCue& b) {
    if (a.StartMs != b.StartMs) return a.StartMs < b.StartMs;
    return a.EndMs < b.EndMs;
  });
}

// ASS event text: override blocks removed, "\N"/"\n" to LF and "\h" to a blank, trimmed.
std::string cleanAssText(std::string_view raw) {
  std::string s(raw);
  // Blocks go first, so the backslash codes inside them never reach the escape loop:
  // "{\i1}Hi\Nyou" becomes "Hi\Nyou", then "Hi" and "you" on two lines. A backslash before any
  // other letter is kept as it is.
  RE2::GlobalReplace(&s, overrideBlockRe(), "");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char next = s[i + 1];
      if (next == 'N' || next == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (next == 'h') {
        out.push_back(' ');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return std::string(trimUnicodeSpace(out));
}

}  // namespace

const std::vector<std::string>& subtitleExtensions() {
  static const std::vector<std::string> exts{".srt", ".vtt", ".ass", ".ssa"};
  return exts;
}

bool hasSubtitleExtension(std::string_view name) {
  std::string ext = foldCase(pathExt(name));
  const auto& exts = subtitleExtensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

Result<std::vector<SubCue>> parseSubtitleFile(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  return parseSubtitleText(path, *data);
}

std::vector<SubCue> parseSubtitleText(std::string_view name, std::string_view content) {
  std::string text = subtitleTextToUtf8(content);
  std::string ext = foldCase(pathExt(name));
  if (ext == ".ass" || ext == ".ssa") return parseASS(text);
  return parseSRTOrVTT(text);
}

// Example: "01:", "02", "03", "5" give 3723 seconds and 500 ms, so 3723500. Minutes and seconds
// are not limited to 59, and a total too large for 64 bits gives 0.
int64_t parseTimePartMs(std::string_view hours, std::string_view minutes, std::string_view seconds,
                        std::string_view fraction) {
  int64_t h = 0;
  if (!hours.empty()) {
    if (hours.ends_with(':')) hours.remove_suffix(1);
    h = readDigits(hours).value_or(0);
  }
  int64_t m = readDigits(minutes).value_or(0);
  int64_t s = readDigits(seconds).value_or(0);
  return combineMs(h, m, s, fractionMs(fraction)).value_or(0);
}

// Stricter than parseTimePartMs: a bad hour, minute or second rejects the whole stamp, so the
// caller can drop the event. An unreadable fraction still counts as 0. "0:01:02.25" gives 62250.
std::optional<int64_t> parseAssTimeMs(std::string_view text) {
  std::string t(trimUnicodeSpace(text));
  auto parts = splitString(t, ':');
  if (parts.size() != 3) return std::nullopt;
  auto h = readDigits(parts[0]);
  auto m = readDigits(parts[1]);
  if (!h || !m) return std::nullopt;
  auto secParts = splitString(parts[2], '.');
  auto s = readDigits(secParts[0]);
  if (!s) return std::nullopt;
  int64_t ms = secParts.size() > 1 ? fractionMs(secParts[1]) : 0;
  return combineMs(*h, *m, *s, ms);
}

std::vector<SubCue> parseSRTOrVTT(std::string_view text) {
  std::vector<std::string> lines = splitString(prepareText(text), '\n');
  std::vector<SubCue> cues;
  size_t i = 0;
  while (i < lines.size()) {
    // The captures in g point into this string, so it must stay alive and unchanged until both
    // times are parsed.
    std::string line(trimUnicodeSpace(lines[i]));
    ++i;
    re2::StringPiece g[8];
    if (!RE2::PartialMatch(line, timeLineRe(), &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6],
                           &g[7])) {
      // Cue numbers, the WEBVTT header and other lines without a time line are passed over here.
      continue;
    }
    // When the hours are absent, the capture is empty, which parseTimePartMs takes as 0 hours.
    auto sv = [&](int k) { return std::string_view(g[k].data(), g[k].size()); };
    int64_t start = parseTimePartMs(sv(0), sv(1), sv(2), sv(3));
    int64_t end = parseTimePartMs(sv(4), sv(5), sv(6), sv(7));
    std::string body;
    while (i < lines.size()) {
      std::string t(trimUnicodeSpace(lines[i]));
      // Tested before the tags are removed, so a line holding nothing but tags is skipped below
      // and does not end the cue.
      if (t.empty()) break;
      ++i;
      RE2::GlobalReplace(&t, markupTagRe(), "");
      t = std::string(trimUnicodeSpace(t));
      if (t.empty()) continue;
      if (!body.empty()) body.push_back('\n');
      body += t;
    }
    if (!body.empty() && start < end) cues.push_back(SubCue{start, end, std::move(body), ""});
  }
  sortCues(cues);
  return cues;
}

std::vector<SubCue> parseASS(std::string_view text) {
  std::string prepared = prepareText(text);
  std::string_view rest = prepared;
  bool inEvents = false;
  // Zero-based positions in the standard layout, used until a "Format:" line replaces them. A
  // column that line does not name keeps its earlier position.
  size_t startCol = 1, endCol = 2, textCol = 9, columns = 10;
  std::vector<SubCue> cues;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // The last line may lack a line feed. npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (raw.size() > kMaxAssLine) break;

    std::string line(trimUnicodeSpace(raw));
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inEvents = equalFold(line, "[Events]");
      continue;
    }
    // Must come before the "Format:" test: the styles section has a "Format:" line of its own,
    // which would overwrite the event columns.
    if (!inEvents) continue;

    if (line.starts_with("Format:")) {
      auto names = splitString(std::string_view(line).substr(7), ',');
      columns = names.size();
      for (size_t col = 0; col < names.size(); ++col) {
        std::string name = foldCase(trimUnicodeSpace(names[col]));
        if (name == "start") startCol = col;
        if (name == "end") endCol = col;
        if (name == "text") textCol = col;
      }
      continue;
    }
    if (!line.starts_with("Dialogue:")) continue;

    std::string fields(trimUnicodeSpace(std::string_view(line).substr(9)));
    // The column count limits the split so that commas in a final Text column survive: with
    // "Format: Start, End, Text", the event "0:00:01.00,0:00:02.00,Hi, you" keeps "Hi, you" as its
    // third piece.
    auto pieces = splitAtMost(fields, ',', columns);
    if (startCol >= pieces.size() || endCol >= pieces.size() || textCol >= pieces.size()) {
      continue;
    }
    auto start = parseAssTimeMs(pieces[startCol]);
    auto end = parseAssTimeMs(pieces[endCol]);
    if (!start || !end || *start >= *end) continue;
    std::string body = cleanAssText(pieces[textCol]);
    if (body.empty()) continue;
    cues.push_back(SubCue{*start, *end, std::move(body), ""});
  }
  sortCues(cues);
  return cues;
}

// Example: 3723004 gives "01:02:03,004".
std::string formatSRTTime(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, (ms % 3600000) / 60000,
                     (ms % 60000) / 1000, ms % 1000);
}

std::string formatSRT(const std::vector<SubCue>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    std::string text(trimUnicodeSpace(cues[i].Text));
    if (text.empty()) continue;
    out += fmt::format("{}\n{} --> {}\n{}", i + 1, formatSRTTime(cues[i].StartMs),
                       formatSRTTime(cues[i].EndMs), text);
    // Read back by parseSRTOrVTT, this line becomes part of Text, since SRT has no mark to tell
    // the two apart.
    std::string sub(trimUnicodeSpace(cues[i].SubText));
    if (!sub.empty()) {
      out.push_back('\n');
      out += sub;
    }
    out += "\n\n";
  }
  return out;
}

}  // namespace kelloma
