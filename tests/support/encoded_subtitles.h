// Subtitle files in legacy encodings for the tests: the same kind of lines (Chinese, Japanese,
// Korean, accented Latin) encoded as files made on Windows are, and files around them.
#pragma once

#include <string>
#include <vector>

namespace kelloma::testing {

// Three subtitle lines as one encoding writes them, and the same lines in UTF-8.
struct EncodedLines {
  std::string encoding;  // for messages: "GBK", "Big5", "Shift-JIS", …
  std::vector<std::string> encoded;
  std::vector<std::string> lines;
};

// GBK, Big5, Shift-JIS, EUC-JP, EUC-KR and Windows-1252, each with lines of its language.
const std::vector<EncodedLines>& encodedLineSets();

// A subtitle file of the format of ext (".srt", ".vtt" or ".ass") with one cue per line, the
// cues one second long and two seconds apart. Everything but the lines is ASCII, so the file is
// in the lines' encoding.
std::string subtitleFile(const std::string& ext, const std::vector<std::string>& lines);

// UTF-8 text as UTF-16 or UTF-32 with its byte-order mark.
std::string utf16Bytes(const std::string& utf8, bool bigEndian);
std::string utf32Bytes(const std::string& utf8, bool bigEndian);

}  // namespace kelloma::testing
