// The bodies of the fuzz targets, one function per target. Each takes any bytes, runs them through
// the code under test, checks the results' promised properties and aborts with a message when one
// does not hold. libFuzzer drives them from the fuzz_*.cc mains; the corpus replay test runs the
// saved corpora through the same functions under g++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace kelloma::fuzz
