#include "platform/fs_path.h"

#include "util/unicode_text.h"

namespace kelloma {

std::filesystem::path fsPath(std::string_view utf8) {
  // Where paths are UTF-16 (Windows) the text is converted, and a byte that is no UTF-8 would
  // make the conversion throw: it becomes U+FFFD, which no file name the server handed out holds.
  // Where paths are bytes they stay exactly as given.
  if constexpr (sizeof(std::filesystem::path::value_type) > 1) {
    if (!isValidUtf8(utf8)) {
      std::string valid = toValidUtf8(utf8);
      return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
    }
  }
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kelloma
