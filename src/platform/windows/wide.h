// Text at the edge of the Windows API: the server keeps UTF-8 everywhere, the system's W
// functions take UTF-16. Every Windows source converts through these at the call.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kelloma {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
std::wstring toWide(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view utf16);

// The path in the form the W file functions take: slashes turned to backslashes and, for an
// absolute path, the "\\?\" prefix that lifts the 260-character limit.
std::wstring widePath(const std::string& utf8Path);

// The system's message for an error code (GetLastError, WSAGetLastError), without the trailing
// line break.
std::string systemMessage(DWORD code);

}  // namespace kelloma
