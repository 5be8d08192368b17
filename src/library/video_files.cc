/*
 * Scans a name back from its end for the extension and matches it, case-folded, against videoExts;
 * the video test and the stripping share this lookup, so they agree.
 */
#include "library/video_files.h"

#include <algorithm>

#include "util/unicode_text.h"

namespace kelloma {

std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    // In "a.b/c" the slash is met first, so the folder's dot gives no extension.
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

namespace {

bool isVideoExtension(std::string_view ext) {
  if (ext.empty()) return false;
  std::string lower = foldCase(ext);
  return std::find(videoExts.begin(), videoExts.end(), lower) != videoExts.end();
}

}  // namespace

bool isVideoFile(std::string_view name) { return isVideoExtension(fileExtension(name)); }

std::string stripVideoExt(std::string_view name) {
  std::string_view ext = fileExtension(name);
  if (isVideoExtension(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

}  // namespace kelloma
