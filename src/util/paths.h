// Lexical path helpers with the rules of this platform's paths ("/" separated).
#pragma once

#include <string>
#include <string_view>

namespace kelloma {

// The shortest equivalent path: repeated separators collapse, "." elements drop, each ".."
// removes the element before it (a ".." with nothing left to remove stays, except at the root),
// a trailing separator drops, and an empty path becomes ".".
std::string cleanPath(std::string_view path);
// a and b joined with one separator, then cleaned; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The last element of a cleaned path ("/" for the root, "." for an empty path).
std::string baseName(std::string_view path);
// Everything but the last element, cleaned.
std::string dirName(std::string_view path);
bool isAbsolutePath(std::string_view path);
// The extension of the last element: the text from its last "." on, dot included; empty when
// that element has no dot.
std::string pathExt(std::string_view path);
// The text before pathExt: the whole path when its last element has no dot.
std::string stripPathExt(std::string_view path);
// True when name is exactly one path element: not empty, not "." or "..", and without "/", "\"
// or NUL, on every platform. Text from outside that becomes part of a file name must pass this,
// so that it can never lead into another folder.
bool isSinglePathElement(std::string_view name);

}  // namespace kelloma
