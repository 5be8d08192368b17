// The bodies of the fuzz targets, one function per target. Each takes any bytes, runs them through
// the code under test, checks the results' promised properties and aborts with a message when one
// does not hold. libFuzzer drives them from the fuzz_*.cc mains; the corpus replay test runs the
// saved corpora through the same functions under g++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace kelloma::fuzz {

// The subtitle parsers (SRT/WebVTT and ASS/SSA) with the encoding detection before them, and the
// SRT writer.
void subtitles(std::string_view data);
// What other programs send back: a recognizer's output file, a transcription reply, a chat reply.
void outsideReplies(std::string_view data);
// A progress post body through the real handler.
void progressBody(std::string_view data);
// The text of "config.json": decoding, then installing the result.
void configJSON(std::string_view data);
// A query string, and the decode/escape round trip of every value.
void query(std::string_view data);
// A raw path resolved inside a root: the first line is the root id, the rest the path.
void resolvePathInput(std::string_view data);
// A file stem's part number, and a multi-part order of stems made from the lines of the input.
void partStem(std::string_view data);
// The display name of a file or folder name.
void displayName(std::string_view data);
// Range and conditional headers served against a small file: the first line is "Range", the
// second "If-Range", the third "If-Modified-Since", the fourth "If-Unmodified-Since".
void rangeHeader(std::string_view data);
// A Host header judged by the rule of every route and of the dashboard's routes, and paired with
// the same text as the page's Origin.
void hostHeader(std::string_view data);
// A connection's input read as HTTP requests, whole and in pieces split at points drawn from the
// input itself.
void httpRequests(std::string_view data);

// What the request reader makes of a connection's input when each read of the connection ends
// at the next of cuts (ascending offsets into input), with bodies limited to bodyLimit bytes:
// the requests in order, whether each lets the connection go on, and the status that refused
// what followed (0 when the input ended or the connection was to close), or whether the input
// ended in the middle of a request.
struct ReadRequests {
  std::vector<Request> requests;
  std::vector<bool> keepConnection;
  int refusal = 0;
  bool unfinished = false;
};
ReadRequests readRequests(std::string_view input, const std::vector<size_t>& cuts,
                          uint64_t bodyLimit);

}  // namespace kelloma::fuzz
