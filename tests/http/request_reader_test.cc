// The request reader against whole inputs and the same inputs in pieces: where a request ends,
// what it holds and which limit refuses it never depend on how its bytes came in reads.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/fuzz_targets.h"

namespace kelloma {
namespace {

using fuzz::readRequests;
using fuzz::ReadRequests;

constexpr uint64_t kBodyLimit = 1 << 20;

// The offsets just after every line feed of input: each read ends at a field boundary.
std::vector<size_t> lineEnds(const std::string& input) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') cuts.push_back(i + 1);
  }
  return cuts;
}

// Every byte in a read of its own.
std::vector<size_t> eachByte(const std::string& input) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= input.size(); ++i) cuts.push_back(i);
  return cuts;
}

std::string header(const ReadRequests& r, size_t i, const std::string& name) {
  return i < r.requests.size() ? std::string(r.requests[i].header(name)) : "<no request>";
}

std::string fields(int count, const std::string& value) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "X-F" + std::to_string(i) + ": " + value + "\r\n";
  return s;
}

const std::string kChunkedPost =
    "POST /api/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";

struct Case {
  const char* name;
  std::string input;
  int refusal;      // the status that refuses the input's last request; 0 for none
  size_t requests;  // requests read before that
  // A field name that must not be among the first request's headers; empty for none.
  std::string trailer = {};
};

void expectWhateverThePieces(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::vector<size_t>> splits{{}, lineEnds(c.input)};
  if (c.input.size() <= (64 << 10)) splits.push_back(eachByte(c.input));
  for (const auto& cuts : splits) {
    SCOPED_TRACE(cuts.empty() ? "whole" : std::to_string(cuts.size() + 1) + " pieces");
    ReadRequests r = readRequests(c.input, cuts, kBodyLimit);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(r.requests.size(), c.requests);
    if (!c.trailer.empty()) {
      EXPECT_EQ(header(r, 0, c.trailer), "");
    }
  }
}

// The header block is bounded by its bytes as sent and by what storing its fields costs, counted
// from its first byte whatever the parser consumed on the way.
TEST(RequestReaderTest, HeaderLimitsHoldWhateverThePieces) {
  std::string line = "GET /api/ping HTTP/1.1\r\n";
  Case cases[] = {
      {"large fields within the limit", line + fields(12, std::string(80000, 'v')) + "\r\n", 0, 1},
      {"large fields over the limit", line + fields(40, std::string(30000, 'v')) + "\r\n", 431, 0},
      {"64 MiB of fields", line + fields(2000, std::string(32768, 'v')) + "\r\n", 431, 0},
      {"tiny fields up to the count", line + fields(1000, "") + "\r\n", 0, 1},
      {"tiny fields over the count", line + fields(1001, "") + "\r\n", 431, 0},
      {"tiny fields of a megabyte", line + fields(150000, "") + "\r\n", 431, 0},
      {"blanks around small values",
       line + "X-A: " + std::string(600000, ' ') + "a\r\nX-B: " + std::string(600000, ' ') +
           "b\r\n\r\n",
       431, 0},
      {"query parameters charged like fields",
       [] {
         std::string q;
         for (int i = 0; i < 17000; ++i) q += "k" + std::to_string(i) + "&";
         return "GET /api/ping?" + q + " HTTP/1.1\r\n\r\n";
       }(),
       431, 0},
  };
  for (const auto& c : cases) expectWhateverThePieces(c);
}

// Chunked framing: the last chunk may arrive in any pieces; trailers are read, charged and
// dropped; a size line or a trailer section beyond its small limit is refused before it is
// buffered whole.
TEST(RequestReaderTest, ChunkedBodiesWhateverThePieces) {
  Case cases[] = {
      {"last chunk alone", kChunkedPost + "0\r\n\r\n" + kPing, 0, 2},
      {"chunks then the last", kChunkedPost + "3;a=b\r\nabc\r\n0\r\n\r\n" + kPing, 0, 2},
      {"a trailer never joins the headers",
       kChunkedPost + "1\r\nx\r\n0\r\nOrigin: http://evil.example\r\n\r\n", 0, 1, "Origin"},
      {"trailers count against the field count",
       kChunkedPost + "0\r\n" + fields(1000, "t") + "\r\n", 431, 0},
      {"trailers over their limit",
       kChunkedPost + "0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n", 431, 0},
      {"endless trailers", kChunkedPost + "0\r\nX-T: " + std::string(300000, 't'), 431, 0},
      {"chunk extension over its limit",
       kChunkedPost + "1;e=" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", 413, 0},
      {"endless chunk extension", kChunkedPost + "1;e=" + std::string(300000, 'e'), 413, 0},
      {"endless leading zeros", kChunkedPost + std::string(300000, '0'), 413, 0},
  };
  for (const auto& c : cases) expectWhateverThePieces(c);
}

// The last chunk's line in one read and a single byte in the next: the parser must not be
// handed fewer bytes than the shortest last chunk once it has seen that line.
TEST(RequestReaderTest, LastChunkSplitAfterItsLine) {
  for (std::string before : {"", "2\r\nab\r\n"}) {
    SCOPED_TRACE(before);
    std::string input = kChunkedPost + before + "0\r\n\r\n";
    size_t line = input.size() - 2;
    for (auto cuts : std::vector<std::vector<size_t>>{{line}, {line, line + 1}}) {
      ReadRequests r = readRequests(input, cuts, kBodyLimit);
      ASSERT_EQ(r.requests.size(), 1u);
      EXPECT_EQ(r.requests[0].body, before.empty() ? "" : "ab");
      EXPECT_EQ(r.refusal, 0);
    }
  }
}

// Transfer-Encoding is read one way only: plain "chunked", without a length, or the request is
// refused, so that nothing the client sends after the body is read as a request of its own.
TEST(RequestReaderTest, AmbiguousFramingIsRefused) {
  std::string post = "POST /api/ping HTTP/1.1\r\nHost: x\r\n";
  std::string smuggled = "GET /api/admin/status HTTP/1.1\r\nHost: x\r\n\r\n";
  Case cases[] = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, 0},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400, 0},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400, 0},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, 0},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400, 0},
      {"two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 0},
      {"gzip then a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       400, 0},
      {"chunked then a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, 0},
      {"a length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 0},
      {"plain chunked in any case", post + "Transfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n" + kPing,
       0, 2},
  };
  for (const auto& c : cases) expectWhateverThePieces(c);
}

TEST(RequestReaderTest, ChunkedFramingFromHttp10EndsTheConnection) {
  std::string input =
      "POST /api/ping HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n" +
      kPing;
  ReadRequests r = readRequests(input, {}, kBodyLimit);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.keepConnection, std::vector<bool>{false});
  ReadRequests plain = readRequests(
      "GET /api/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kPing, {}, kBodyLimit);
  EXPECT_EQ(plain.keepConnection, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace kelloma
