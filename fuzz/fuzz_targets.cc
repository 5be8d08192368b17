/*
 * Feeds one raw input to a parser or request handler and aborts when a result breaks a rule that
 * has to hold whatever the bytes are. A rejected input is a normal outcome, so the checks look at
 * what was accepted and at how a refusal is reported. Some targets use the input whole, others cut
 * it into fields line by line. The progress and path targets share one server that lives as long
 * as the process, so state left by one input would reach the next. The HTTP target reads its input
 * in one go and again in pieces, and both readings have to agree.
 */
#include "fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "api/library_handlers.h"
#include "api/server.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "http/host_rule.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/serve_content.h"
#include "http/url_encoding.h"
#include "library/display_names.h"
#include "library/library_paths.h"
#include "library/multi_part.h"
#include "platform/file_io.h"
#include "platform/secret_protection.h"
#include "platform/temp_files.h"
#include "subtitles/openai_asr.h"
#include "subtitles/subtitle_encoding.h"
#include "subtitles/subtitle_formats.h"
#include "subtitles/translate.h"
#include "subtitles/whisper_cpp.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma::fuzz {
namespace {

// Unlike assert(), this check stays active when NDEBUG is defined. The abort is what makes
// libFuzzer report the input as a crash.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Splits off the first line (without its line feed) and returns it; data keeps the rest.
std::string_view takeLine(std::string_view& data) {
  // Without a line feed nl is npos, so the line is all of data and nothing remains. A line feed at
  // the very end leaves an empty rest: "a\n" gives "a", then "".
  size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  return line;
}

// The rules that parsed cues have to meet, whichever subtitle parser made them. The list may be
// empty, since most random input holds no cue.
void checkCues(const std::vector<SubCue>& cues) {
  for (size_t i = 0; i < cues.size(); ++i) {
    const SubCue& c = cues[i];
    require(c.StartMs < c.EndMs, "cue starts before it ends");
    require(!c.Text.empty() && trimSpace(c.Text) == c.Text, "cue text non-empty and trimmed");
    require(c.SubText.empty(), "parsed cue has no second line");
    if (i > 0) {
      const SubCue& p = cues[i - 1];
      // Two cues may share a start only if the earlier one ends no later: 1000-1500 before
      // 1000-2000 passes, the reverse fails, and two cues with equal times pass.
      require(p.StartMs < c.StartMs || (p.StartMs == c.StartMs && p.EndMs <= c.EndMs),
              "cues sorted by start, then end");
    }
  }
}

// A server with one root, "r" at /srv/fuzz-root, and a data directory nothing can be written to.
Server& rootServer() {
  // Built on the first call and never deleted, so a run pays for the server once and no destructor
  // runs at exit.
  static Server* s = [] {
    auto* server = new Server("/dev/null/kelloma-fuzz");
    server->config.apply(false, "fuzz", {FolderConfig{"r", "Root", "/srv/fuzz-root"}}, std::nullopt,
                         {});
    return server;
  }();
  return *s;
}

}  // namespace

void subtitles(std::string_view data) {
  // Files in any encoding come out as valid UTF-8 before the parsers see them.
  require(isValidUtf8(subtitleTextToUtf8(data)), "decoded subtitle text is valid UTF-8");
  checkCues(parseSubtitleText("a.srt", data));
  auto srt = parseSRTOrVTT(data);
  checkCues(srt);
  checkCues(parseASS(data));
  // Written cues read back as the same count: the writer never merges or drops a parsed cue.
  auto again = parseSRTOrVTT(formatSRT(srt));
  // The check is one-sided: fewer cues than were written fail, more do not.
  require(again.size() >= srt.size(), "SRT round trip keeps every cue");
}

// Covers the replies of speech recognisers and of the translator. A reply that a recogniser's
// parser rejects is skipped; only texts from accepted replies are checked.
void outsideReplies(std::string_view data) {
  const std::string text(data);
  auto checkTexts = [](const std::vector<SubCue>& cues) {
    for (const SubCue& c : cues) {
      require(!c.Text.empty() && isValidUtf8(c.Text), "recognised text non-empty and valid UTF-8");
    }
  };
  if (auto cues = parseWhisperJSON(text, 0)) checkTexts(*cues);
  if (auto cues = parseTranscriptionReply(text, 0)) checkTexts(*cues);
  // The loop binds to a data member of the returned object, which keeps that object alive until
  // the loop ends. The 8 passed here is the upper bound for the line numbers checked below.
  for (const auto& [number, line] : parseTranslateReply(text, 8).Lines) {
    require(number >= 1 && number <= 8 && isValidUtf8(line), "translated lines numbered, valid");
  }
}

// Calls the handler directly with a hand-made request, so the input is purely the body and no HTTP
// parsing comes into play.
void progressBody(std::string_view data) {
  Server& s = rootServer();
  Request req;
  req.method = "POST";
  req.path = "/api/progress";
  req.body = std::string(data);
  Response w;
  handleProgress(s, req, w);
  require(w.status == 200 || w.status == 400, "progress answers 200 or 400");
  if (w.status == 200) require(w.body == "{\"ok\":true}\n", "progress reply");
  // Keeps memory flat over millions of runs.
  std::vector<std::pair<std::string, int64_t>> stored;
  // The entries are copied out first and dropped after the read has returned, so nothing is
  // removed from the map while the loop walks it.
  s.media.readVideoStates([&](const std::map<std::string, VideoState>& state) {
    for (const auto& [key, st] : state) stored.emplace_back(key, st.UpdatedAt);
  });
  s.media.dropVideoStates(stored);
}

void configJSON(std::string_view data) {
  static SecretProtector secrets("/dev/null/kelloma-fuzz");
  auto cfg = decodeServerConfig(data, secrets);
  if (!cfg) {
    require(!cfg.error().message().empty(), "a decode failure says why");
    return;
  }
  // A new store for each input, unlike the static protector above, so the roots of one
  // configuration cannot show up in the check of the next.
  ConfigStore config("/dev/null/kelloma-fuzz");
  config.apply(false, cfg->HostName, cfg->Roots, cfg->Subtitles, cfg->NetworkSources);
  // Looks at the roots as the store hands them back after apply, not at the decoded ones.
  for (const auto& r : config.snapshotRoots()) {
    require(!r.ID.empty() && !r.Dir.empty(), "installed roots have an id and a folder");
  }
  (void)config.subtitleConfig();
}

void query(std::string_view data) {
  auto q = parseQuery(data);
  for (const auto& [name, value] : q) {
    // Only values make the round trip; names are parsed but not checked. A decode that fails
    // counts as a broken rule too, because the text came from queryEscape itself.
    auto back = percentDecode(queryEscape(value), true);
    require(back && *back == value, "queryEscape then percentDecode gives the value back");
    (void)name;
  }
}

// The first line is the root id and the rest is the path, line feeds included. "r\nfilms/a.mp4"
// asks for films/a.mp4 under the root "r"; if accepted, abs has to be /srv/fuzz-root/films/a.mp4.
void resolvePathInput(std::string_view data) {
  Server& s = rootServer();
  std::string rootId(takeLine(data));
  auto r = resolvePath(s.config, rootId, data);
  if (!r) {
    const std::string& m = r.error().message();
    // The messages are compared word for word, so rewording one or adding a new path error needs
    // the same change here.
    require(m == "unknown root" || m == "invalid path" || m == "path escape", "known path error");
    return;
  }
  const std::string root = "/srv/fuzz-root";
  // Handled apart because the join below would expect a trailing slash after the root.
  if (r->rel.empty()) {
    require(r->abs == root, "the empty relative path names the root");
    return;
  }
  require(r->abs == root + "/" + r->rel, "abs is the root joined with rel");
  require(r->rel.find('\\') == std::string::npos, "rel has forward slashes only");
  require(r->rel.find('\0') == std::string::npos, "rel has no NUL");
  // Without a ".." element, the text of rel cannot lead above the root it is joined to.
  for (const auto& element : splitString(r->rel, '/')) {
    require(!element.empty() && element != "." && element != "..", "rel is clean");
  }
}

// Treats each line as a file name without its extension and the first 16 lines as one folder. An
// empty line counts as well and becomes ".mp4".
void partStem(std::string_view data) {
  std::vector<RawDirVideo> videos;
  std::string_view rest = data;
  while (!rest.empty() && videos.size() < 16) {
    std::string_view line = takeLine(rest);
    if (auto key = parsePartStem(line)) {
      require(key->order >= 0, "part numbers are not negative");
      // Normalising a second time has to change nothing, otherwise parts of one film could end up
      // with bases that do not compare equal.
      require(normalizePartBase(key->base) == key->base, "the base comes normalised");
    }
    // The first figure grows by 1 << 20 per byte of the line, so a 5-byte line gives 5 242 880.
    // That lets the input decide how the entries differ in it.
    videos.push_back(
        RawDirVideo{std::string(line) + ".mp4", FileInfo{int64_t(line.size()) << 20, 0, false}});
  }
  auto main = filterMainDirVideos(videos);
  require(main.size() <= videos.size(), "filtering never adds videos");
  // Grouping is all or nothing: either no film is recognised, or every video left by the filter is
  // one of at least two parts.
  if (auto parts = orderMultiPartVideos(main)) {
    require(parts->size() == main.size() && parts->size() >= 2, "a film has all of its parts");
  }
}

void displayName(std::string_view data) {
  std::string name = cleanDisplayName(data);
  // The input may be malformed UTF-8, but the name has to come out valid. The two calls after this
  // one are made only to see that they survive the input.
  require(isValidUtf8(name), "display names are valid UTF-8");
  (void)stripTrailingNoiseTokens(data);
  (void)cleanTokens(data);
}

// Up to four lines become the values of four headers in a fixed order, and an empty line leaves
// its header out. "bytes=0-9" alone sends just Range; "\nabc" sends just If-Range.
void rangeHeader(std::string_view data) {
  static std::shared_ptr<ReadOnlyFile> file = [] {
    // A file of its own, removed with its folder when the process ends.
    auto made = makeTempDir("kelloma-fuzz-");
    require(made.ok(), "temporary folder made");
    static TempDirGuard dir(*made);
    std::string content;
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::string path = dir.path() + "/clip.mp4";
    require(writeFileAtomic(path, content).ok(), "clip written");
    auto opened = ReadOnlyFile::open(path);
    require(opened.ok(), "clip opened");
    return std::make_shared<ReadOnlyFile>(std::move(*opened));
  }();
  Request req;
  req.method = "GET";
  req.path = "/api/media";
  const char* names[] = {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since"};
  for (const char* name : names) {
    std::string_view value = takeLine(data);
    if (!value.empty()) req.headers.emplace_back(name, std::string(value));
  }
  Response w;
  // The 1000 has to match the length of the clip written above, or the stream would be checked
  // against a file of another size.
  serveContent(req, w, file, 1000, 1700000000, "clip.mp4");
  require(
      w.status == 200 || w.status == 206 || w.status == 304 || w.status == 412 || w.status == 416,
      "a known status");
  if (!w.stream) return;
  // The bound is 68 096 bytes: 64 whole copies of the clip plus 4 096 bytes.
  require(w.streamLength <= 1000 * 64 + 4096, "the body is bounded by the ranges asked");
  std::vector<char> buf(4096);
  uint64_t total = 0;
  for (;;) {
    size_t n = w.stream(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
    // Checked on each round so that a stream that never reports its end by returning 0 still stops
    // the run. The check after the loop catches one that ends too early.
    require(total <= w.streamLength, "the stream keeps to its length");
  }
  require(total == w.streamLength, "the stream delivers its whole length");
}

void hostHeader(std::string_view data) {
  HostIdentity self{"mypc", {"lan.example"}};
  auto parsed = parseHostHeader(data);
  if (parsed) {
    require(!parsed->name.empty(), "a parsed host has a name");
    require(toLowerAscii(parsed->name) == parsed->name, "a parsed host name is lower-cased");
    // The size test comes first so that stoi sees at most five characters and cannot overflow.
    // Converting back exposes leading zeros and trailing junk: "080" becomes "80" and "12a"
    // becomes "12", and neither matches.
    require(parsed->port.empty() || (parsed->port.size() <= 5 &&
                                     std::to_string(std::stoi(parsed->port)) == parsed->port &&
                                     std::stoi(parsed->port) <= 65535),
            "a parsed port is a number from 0 to 65535 without leading zeros");
  }
  bool accepted = isAcceptedHost(data, self);
  bool loopback = isLoopbackHost(data, self);
  // Together with the next check this forms a chain: loopback implies accepted, and accepted
  // implies parsed.
  require(!accepted || parsed, "an accepted host parses");
  require(!loopback || accepted, "a dashboard host is a host every route accepts");
  // The page the browser shows under that host sends it as its Origin.
  Request req;
  req.headers = {{"Host", std::string(data)}, {"Origin", "http://" + std::string(data)}};
  require(data.empty() || isLoopbackBrowserRequest(req, self) == loopback,
          "the page's own origin passes exactly when its host does");
}

// Reads requests from input as a connection would deliver them, until an error or a request that
// does not keep the connection. The cuts are offsets into input in ascending order, and no single
// read crosses one; without cuts a read is limited only by the buffer offered.
ReadRequests readRequests(std::string_view input, const std::vector<size_t>& cuts,
                          uint64_t bodyLimit) {
  size_t at = 0;
  auto cut = cuts.begin();
  RequestReader::ReadSome readSome = [&](boost::asio::mutable_buffer buf,
                                         boost::beast::error_code& ec) -> size_t {
    if (at >= input.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    while (cut != cuts.end() && *cut <= at) ++cut;
    // With 8 bytes and cuts {3, 5} the reads end at 3, 5 and 8. Cuts at or before the current
    // position were skipped above, so a zero or repeated cut does not cause an empty read. When
    // buf is smaller than the piece, the next read carries on towards the same cut.
    size_t end = cut == cuts.end() ? input.size() : std::min(*cut, input.size());
    size_t n = std::min(end - at, buf.size());
    std::memcpy(buf.data(), input.data() + at, n);
    at += n;
    ec = {};
    return n;
  };
  ReadRequests out;
  // Declared outside the loop because a read may bring in the start of the next request; those
  // bytes have to be there for the next reader.
  boost::beast::flat_buffer buffer(kInputLimit);
  for (;;) {
    RequestReader reader;
    auto ec = reader.readHeader(buffer, readSome);
    // The limit can only be set between header and body, and a request that is complete after its
    // header needs neither step.
    if (!ec && !reader.is_done()) ec = reader.limitBody(bodyLimit);
    if (!ec && !reader.is_done()) ec = reader.readBody(buffer, readSome);
    // Well-formed input ends here as well: after a request that keeps the connection, the next
    // header read meets the end of the input.
    if (ec) {
      out.refusal = refusalStatus(ec);
      out.unfinished = ec == boost::beast::http::error::partial_message;
      return out;
    }
    // Asked before the request is moved out of the reader.
    out.keepConnection.push_back(reader.keepConnection());
    out.requests.push_back(std::move(reader.request));
    if (!out.keepConnection.back()) return out;
  }
}

void httpRequests(std::string_view data) {
  constexpr uint64_t kBodyLimit = 64 << 10;
  auto isToken = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
      // The range test has to come before strchr, which would also find a NUL byte by matching the
      // terminator of the list.
      return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
    });
  };
  ReadRequests whole = readRequests(data, {}, kBodyLimit);
  for (const Request& r : whole.requests) {
    require(isToken(r.method), "a method is a token");
    size_t charged = 0;
    bool length = false, chunked = false;
    for (const auto& [name, value] : r.headers) {
      require(isToken(name), "a field name is a token");
      // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view
      // would stop before it.
      require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
              "a field value holds no CR, LF or NUL");
      // Adds up the charge per field: "Host" with "a.example" costs 4 + 9 + kFieldCharge.
      charged += name.size() + value.size() + kFieldCharge;
      length = length || equalFoldAscii(name, "Content-Length");
      chunked = chunked || equalFoldAscii(name, "Transfer-Encoding");
    }
    require(charged <= kHeaderLimit && r.headers.size() <= kFieldCountLimit,
            "the header block keeps to its limits");
    require(!(length && chunked), "never both a length and chunked framing");
    require(r.body.size() <= kBodyLimit, "a body keeps to its limit");
  }
  // The same input in other pieces: cuts drawn from the input itself, and, for a short input,
  // every byte read alone.
  std::mt19937_64 rng(std::hash<std::string_view>{}(data));
  std::vector<size_t> cuts;
  // Draws 0 to 15 cuts. The test for empty data prevents a division by zero in the modulo.
  for (size_t i = rng() % 16; i > 0 && !data.empty(); --i) cuts.push_back(rng() % data.size());
  // readRequests walks the cuts forward only, so unsorted ones would be passed over.
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::vector<size_t>> splits{cuts};
  // Reading byte by byte costs one call per byte, hence the size cap. Three bytes get the cuts {1,
  // 2, 3}.
  if (data.size() <= 4096) {
    std::vector<size_t> bytes(data.size());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i + 1;
    splits.push_back(std::move(bytes));
  }
  for (const auto& split : splits) {
    ReadRequests pieces = readRequests(data, split, kBodyLimit);
    require(pieces.requests.size() == whole.requests.size(), "the same number of requests");
    require(pieces.keepConnection == whole.keepConnection, "the same connection handling");
    for (size_t i = 0; i < whole.requests.size(); ++i) {
      const Request& a = whole.requests[i];
      const Request& b = pieces.requests[i];
      require(a.method == b.method && a.path == b.path && a.query == b.query &&
                  a.headers == b.headers && a.body == b.body,
              "the same requests whatever the pieces");
    }
    // The parser may look at a field only once the whole header block is in: an input that ends
    // before that is unfinished in one reading where another found the fault already.
    require(!whole.refusal || pieces.refusal || pieces.unfinished,
            "what is refused whole is refused in pieces");
    // The same rule in the other direction. Only the fact of a refusal is compared, not its
    // status, so the two readings may refuse with different ones.
    require(!pieces.refusal || whole.refusal || whole.unfinished,
            "what is refused in pieces is refused whole");
  }
}

}  // namespace kelloma::fuzz
