/*
 * Answers a request for a file, whole or in ranges. serveContent sets the date header, tests the
 * date conditions, settles the content type, reads the Range header and then lays out the body as
 * file slices and text in a BodyPlan, which the Response streams. The order matters: a 412 or 304
 * returns before the file is read for sniffing, and a 416 before a plan is built. The date and
 * type functions work from their arguments alone.
 */
#include "http/serve_content.h"

#include <chrono>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "http/body_plan.h"
#include "http/reply.h"
#include "util/strings.h"

namespace kelloma {
namespace {

// A stretch of the file, already clipped to its size. parseRanges stores no range shorter than 1
// byte, so the inclusive end never falls before start: start 0 and length 500 of 1234 bytes give
// "bytes 0-499/1234".
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// None serves the whole file; Invalid and NoOverlap both end in 416, with different messages.
enum class RangeVerdict { None, Ranges, Invalid, NoOverlap };

// Takes digits alone, so signs and blanks fail. Eighteen digits stay below 10^18, which fits
// int64_t without an overflow check. On failure out keeps its old value.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Appends the ranges that touch the file in the order asked, neither sorted nor merged. An invalid
// spec stops the parsing and may leave earlier ranges in out, so look at the verdict first. With
// size 1000, "bytes=0-99,-200,5000-" gives start 0 length 100 and start 800 length 200; the third
// is dropped.
RangeVerdict parseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeVerdict::None;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeVerdict::Invalid;
  bool noOverlap = false;
  for (const auto& rawSpec : splitString(header.substr(prefix.size()), ',')) {
    std::string spec = trimSpace(rawSpec);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeVerdict::Invalid;
    std::string first = trimSpace(spec.substr(0, dash));
    std::string last = trimSpace(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      int64_t n = 0;
      if (last.empty() || !parseInt64(last, n)) return RangeVerdict::Invalid;
      // A suffix longer than the file means all of it: "-500" of 200 bytes becomes start 0, length
      // 200.
      if (n > size) n = size;
      if (n == 0) {
        // "-0", or any suffix of an empty file, selects no byte at all.
        noOverlap = true;
        continue;
      }
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t start = 0;
      if (!parseInt64(first, start)) return RangeVerdict::Invalid;
      // Tested before the end is parsed, so a start past the file counts as no overlap whatever
      // follows the dash.
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = start;
      if (last.empty()) {
        r.length = size - start;
      } else {
        int64_t end = 0;
        if (!parseInt64(last, end) || start > end) return RangeVerdict::Invalid;
        // Ends are inclusive and clipped to the last byte: "900-2000" of 1000 bytes becomes 900 to
        // 999, length 100.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out.push_back(r);
  }
  // Ranges outside the file matter only when no other range fits.
  if (noOverlap && out.empty()) return RangeVerdict::NoOverlap;
  // A list without a single range ("bytes=", "bytes= , ,") asks for nothing in particular: the
  // whole file, as if there were no header.
  return out.empty() ? RangeVerdict::None : RangeVerdict::Ranges;
}

void streamPlan(Response& w, std::shared_ptr<BodyPlan> plan) {
  // The total must be read before plan is moved into the stream below.
  w.streamLength = plan->total();
  w.body.clear();
  w.stream = BodyPlanStream{std::move(plan)};
}

std::string randomBoundary() {
  // An engine per thread lets connection threads draw boundaries without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Whether the ranges of If-Range still apply: only a date equal to the file's counts (there are
// no entity tags), so a file without a date of its own never matches.
bool ifRangeAllows(std::string_view ifRange, int64_t modUnix, bool dated) {
  if (ifRange.empty()) return true;
  // An entity tag does not parse as a date, so it turns the ranges off and the whole file is sent.
  auto date = parseHTTPDate(ifRange);
  return date && dated && *date == modUnix;
}

}  // namespace

// Uses the text from the last dot on, in any case. An empty result, for a missing or unknown
// extension, makes serveContent sniff the data.
std::string contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  static const std::pair<const char*, const char*> table[] = {
      // Videos: fixed here, since desktop MIME tables disagree (".ts" is often TypeScript).
      {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
      {".m4v", "video/x-m4v"},
      {".ts", "video/mp2t"},
      {".wmv", "video/x-ms-wmv"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".srt", "application/x-subrip"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  std::string ext = toLowerAscii(name.substr(dot));
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "";
}

// Compares the bare type, without parameters, outer blanks or case, so "Text/HTML; charset=utf-8"
// matches "text/html".
bool isActiveContentType(std::string_view type) {
  std::string t = toLowerAscii(trimSpace(type.substr(0, type.find(';'))));
  static constexpr std::string_view active[] = {
      "text/html",
      "application/xhtml+xml",
      "text/xml",
      "application/xml",
      "image/svg+xml",
      "text/javascript",
      "application/javascript",
      "application/ecmascript",
      "text/ecmascript",
      "application/pdf",
      "text/xsl",
      "application/xslt+xml",
  };
  for (std::string_view a : active) {
    if (t == a) return true;
  }
  // Covers the XML types not listed above, such as application/atom+xml.
  return t.ends_with("+xml");
}

// Judges by the first 512 bytes at most. The first match wins: markup, then signatures, then a
// search for binary bytes. Empty data matches none of them and comes out as plain text.
std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  auto has = [&](size_t at, std::string_view sig) {
    return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
  };
  // Markup, after leading white space.
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' ||
                              data[ws] == '\r' || data[ws] == '\f')) {
    ++ws;
  }
  // The longest tag below has 14 characters, so 16 hold it and the character that must follow.
  std::string head = toLowerAscii(data.substr(ws, 16));
  for (const char* tag :
       {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
        "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"}) {
    std::string_view t(tag);
    // The following blank or '>' keeps "<article" from passing as "<a"; a tag at the very end of
    // the data does not count.
    if (head.size() > t.size() && head.compare(0, t.size(), t) == 0 &&
        (head[t.size()] == ' ' || head[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (has(ws, "<?xml")) return "text/xml; charset=utf-8";
  if (has(0, "%PDF-")) return "application/pdf";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  if (has(0, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (has(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has(0, "BM")) return "image/bmp";
  if (has(0, "RIFF") && has(8, "WEBPVP")) return "image/webp";
  if (has(0, "RIFF") && has(8, "AVI ")) return "video/avi";
  if (has(0, "RIFF") && has(8, "WAVE")) return "audio/wave";
  if (has(0, std::string_view("\x1A\x45\xDF\xA3", 4))) return "video/webm";
  if (has(0, "OggS\x00")) return "application/ogg";
  if (has(0, "ID3")) return "audio/mpeg";
  if (has(4, "ftyp") && data.size() >= 12) return "video/mp4";
  if (has(0, std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  if (has(0, "PK\x03\x04")) return "application/zip";
  // Tab, line feed, form feed, carriage return and escape (0x1B) are let through, and so are bytes
  // from 0x80 up, so UTF-8 text stays text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {

constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// By std::chrono::weekday's numbering, Sunday first.
constexpr std::string_view kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// 1-12 for an English month abbreviation in any case; 0 for anything else.
unsigned monthNumber(std::string_view name) {
  for (unsigned i = 0; i < 12; ++i) {
    if (equalFoldAscii(name, kMonthNames[i])) return i + 1;
  }
  return 0;
}

// Accepts full and three-letter names. The name is checked on its own, not against the date it
// stands beside.
bool isWeekdayName(std::string_view name) {
  for (auto day : kDayNames) {
    if (equalFoldAscii(name, day) || equalFoldAscii(name, day.substr(0, 3))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> formatHTTPDate(int64_t unixSeconds) {
  // Worked out here rather than by the C runtime, which on some systems refuses times before
  // 1970 or after 3000, and would end the request (or the process) on a file dated so.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01 00:00:00 UTC
  // The format has four digits for the year. Outside years 1 to 9999 there is no result, and
  // serveContent treats the file as undated.
  if (unixSeconds < kFirst || unixSeconds >= kEnd) return std::nullopt;
  constexpr int64_t kDay = 86400;
  int64_t days = unixSeconds / kDay;
  int64_t secs = unixSeconds % kDay;
  // Division rounds toward zero, so times before 1970 are moved to the day below: -1 gives day 0
  // and second -1, which becomes day -1 and second 86399, 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += kDay;
    --days;
  }
  const std::chrono::sys_days day{std::chrono::days(days)};
  const std::chrono::year_month_day date(day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDayNames[std::chrono::weekday(day).c_encoding()].substr(0, 3),
                     static_cast<unsigned>(date.day()),
                     kMonthNames[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  // The C library's date parsing differs between systems (and is missing on some), so the three
  // forms are read here: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
  // "Sun Nov  6 08:49:37 1994".
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  // The widths in the patterns, 15 and 3, leave room for the terminating zero.
  char weekday[16] = {}, month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
  const int size = static_cast<int>(s.size());
  // Seven fields alone would also accept a text that lacks GMT or goes on after it. %n stores the
  // length only once the whole pattern has matched, and used is set back to -1 before each new
  // attempt so that no earlier count is taken for a match.
  auto matched = [&](int fields) { return fields == 7 && used == size; };
  if (matched(std::sscanf(s.c_str(), "%15[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday,
                          &day, month, &year, &hour, &minute, &second, &used))) {
  } else if (used = -1;
             matched(std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n",
                                 weekday, &day, month, &year, &hour, &minute, &second, &used))) {
    // 94 becomes 1994 and 68 becomes 2068.
    year += year < 69 ? 2000 : 1900;  // the two-digit years of the obsolete form
  } else if (used = -1;
             !matched(std::sscanf(s.c_str(), "%15[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n",
                                  weekday, month, &day, &hour, &minute, &second, &year, &used))) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // An unknown month becomes 0, which date.ok() refuses below, as it does 30 February.
  year_month_day date{std::chrono::year(year), std::chrono::month(monthNumber(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // %d also reads a minus sign, hence the lower bounds. Second 60 admits a leap second, which
  // counts as the first second of the next minute.
  if (!isWeekdayName(weekday) || !date.ok() || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  // For 06 Nov 1994 08:49:37 this is 9075 days plus 31777 seconds, 784111777.
  return static_cast<int64_t>(sys_days(date).time_since_epoch() / seconds(1)) + hour * 3600 +
         minute * 60 + second;
}

// A Content-Type the caller has already set is kept as it is. Ranges are measured against the size
// passed in. Methods other than GET and HEAD ignore Range and never get 304, but
// If-Unmodified-Since applies to them too.
void serveContent(const Request& req, Response& w, std::shared_ptr<const ReadOnlyFile> file,
                  int64_t size, int64_t modUnix, std::string_view name) {
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  // The Unix epoch stands for "no time known"; a time HTTP cannot spell is left out too. The
  // date conditions apply only to a file with a date.
  std::optional<std::string> lastModified;
  if (modUnix != 0) lastModified = formatHTTPDate(modUnix);
  const bool dated = lastModified.has_value();
  if (dated) w.setHeader("Last-Modified", *lastModified);

  // Equal times count as unchanged in both tests: a file of time 1000 passes If-Unmodified-Since
  // 1000 and answers 304 to If-Modified-Since 1000. A missing or unreadable date sets no
  // condition.
  if (auto ius = parseHTTPDate(req.header("If-Unmodified-Since")); ius && dated && modUnix > *ius) {
    w.status = 412;
    w.body.clear();
    return;
  }
  if (auto ims = parseHTTPDate(req.header("If-Modified-Since"));
      ims && getOrHead && dated && modUnix <= *ims) {
    // A 304 carries no body, so the headers describing one go; Last-Modified stays.
    std::erase_if(w.headers, [](const auto& h) {
      return equalFoldAscii(h.first, "Content-Type") || equalFoldAscii(h.first, "Content-Length");
    });
    w.status = 304;
    w.body.clear();
    return;
  }

  std::string contentType(w.header("Content-Type"));
  if (contentType.empty()) {
    contentType = contentTypeByExtension(name);
    if (contentType.empty()) {
      char buf[512];
      // A failed read is treated like an empty file, which sniffs as plain text.
      auto n = file->readAt(0, buf, sizeof buf);
      contentType = sniffContentType(std::string_view(buf, n ? *n : 0));
    }
    // A page or script from a media folder, opened in the browser, would run as this server's
    // origin, where the dashboard's endpoints answer: such files are only ever downloads.
    if (isActiveContentType(contentType)) contentType = "application/octet-stream";
    w.setHeader("Content-Type", contentType);
  }

  std::vector<ByteRange> ranges;
  std::string_view rangeHeader = req.header("Range");
  // When If-Range no longer matches, the client's parts may come from an older file, so it gets
  // the whole one instead of a piece that might not fit.
  if (!getOrHead || !ifRangeAllows(req.header("If-Range"), modUnix, dated)) rangeHeader = {};
  RangeVerdict verdict = parseRanges(rangeHeader, size, ranges);
  if (verdict == RangeVerdict::Invalid || verdict == RangeVerdict::NoOverlap) {
    // Tells the client the real size, so that it can ask again within it.
    w.setHeader("Content-Range", fmt::format("bytes */{}", size));
    writeError(
        w, 416,
        verdict == RangeVerdict::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Overlapping ranges are counted in full: for 1000 bytes, "0-999,0-0" adds up to 1001 and is
  // answered with status 200.
  if (sum > size) ranges.clear();  // a request for more than the whole file gets the whole file

  // file is moved into the plan and must not be used after this.
  auto plan = std::make_shared<BodyPlan>(std::move(file));
  w.setHeader("Accept-Ranges", "bytes");
  w.status = 200;
  if (ranges.size() == 1) {
    w.status = 206;
    w.setHeader("Content-Range", ranges[0].contentRange(size));
    plan->addSlice(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    w.status = 206;
    std::string boundary = randomBoundary();
    // The file's own type moves into the header of each part; contentType still holds it.
    w.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary ends the previous part's data, so the first part goes
      // without one.
      plan->addText(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, ranges[i].contentRange(size),
                                contentType));
      plan->addSlice(ranges[i].start, ranges[i].length);
    }
    plan->addText(fmt::format("\r\n--{}--\r\n", boundary));
  } else {
    plan->addSlice(0, size);
  }
  streamPlan(w, std::move(plan));
}

}  // namespace kelloma
