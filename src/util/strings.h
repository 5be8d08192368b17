// Small text helpers shared by several modules. All work on bytes; "white space" is the ASCII
// blanks space, tab, line feed, vertical tab, form feed and carriage return. They suit protocol
// text (HTTP headers, ranges); names and texts people write go through unicode_text.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelloma {

bool isAsciiSpace(char c);
// Text with surrounding white space removed.
std::string trimSpace(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string toLowerAscii(std::string_view s);
// True when the two texts are equal ignoring ASCII letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits on every occurrence of sep; an empty text gives one empty element.
std::vector<std::string> splitString(std::string_view s, char sep);

}  // namespace kelloma
