// std::filesystem paths from and to the server's UTF-8 text. A path made from a plain std::string
// reads it in the system's narrow encoding, which on Windows is the ANSI code page rather than
// UTF-8, so every std::filesystem call on a path the server holds goes through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelloma {

// The path named by UTF-8 text. Never throws: where paths are UTF-16 (Windows), bytes that are
// no UTF-8 become U+FFFD; elsewhere they are kept as they are.
std::filesystem::path fsPath(std::string_view utf8);
// The UTF-8 text of a path.
std::string pathText(const std::filesystem::path& path);

}  // namespace kelloma
