#include "util/paths.h"

#include <algorithm>
#include <vector>

namespace kelloma {

namespace {

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path with "\" read as "/" where the style makes it a separator.
std::string slashed(std::string_view path, PathStyle style) {
  std::string s(path);
  if (style == PathStyle::Windows) std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The length of the volume in front of a slashed path: 2 for a drive ("C:"), the length of
// "//host/share" for a network location, 0 for none (always for POSIX paths).
size_t volumeLength(std::string_view s, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (s.size() >= 2 && s[1] == ':' && isDriveLetter(s[0])) return 2;
  if (s.size() < 3 || s[0] != '/' || s[1] != '/' || s[2] == '/') return 0;
  size_t hostEnd = s.find('/', 2);
  if (hostEnd == std::string_view::npos || hostEnd + 1 >= s.size() || s[hostEnd + 1] == '/') {
    return 0;  // no share named: "//host" is not a location of its own
  }
  size_t shareEnd = s.find('/', hostEnd + 1);
  return shareEnd == std::string_view::npos ? s.size() : shareEnd;
}

// A network location is always rooted: "//host/share" and "//host/share/" are one folder.
bool isNetworkVolume(size_t volumeLen) { return volumeLen > 2; }

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  std::string s = slashed(path, style);
  size_t volLen = volumeLength(s, style);
  std::string_view rest = std::string_view(s).substr(volLen);
  bool rooted = isNetworkVolume(volLen) || (!rest.empty() && rest.front() == '/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = s.substr(0, volLen);
  if (rooted && !(isNetworkVolume(volLen) && parts.empty())) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  // One separator between them, never two: on Windows "/" and "x/y" written as "//x/y" would
  // name a network location.
  auto isSeparator = [style](char c) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
  };
  size_t from = 0;
  while (from < b.size() && isSeparator(b[from])) ++from;
  std::string joined(a);
  if (!isSeparator(joined.back())) joined += '/';
  joined += b.substr(from);
  return cleanPath(joined, style);
}

std::string baseName(std::string_view path, PathStyle style) {
  std::string clean = cleanPath(path, style);
  size_t volLen = volumeLength(clean, style);
  std::string_view rest = std::string_view(clean).substr(volLen);
  // "C:" alone is the current folder of drive C; a network location is a root.
  if (rest.empty()) return isNetworkVolume(volLen) ? "/" : ".";
  if (rest == "/") return "/";
  size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::string dirName(std::string_view path, PathStyle style) {
  std::string s = slashed(path, style);
  size_t volLen = volumeLength(s, style);
  size_t slash = s.rfind('/');
  if (slash == std::string::npos || slash < volLen) {
    return volLen > 0 ? cleanPath(s.substr(0, volLen), style) : ".";
  }
  return cleanPath(std::string_view(s).substr(0, slash + 1), style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path.front() == '/';
  std::string s = slashed(path, style);
  size_t volLen = volumeLength(s, style);
  return isNetworkVolume(volLen) || (volLen == 2 && s.size() > 2 && s[2] == '/');
}

std::string pathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string stripPathExt(std::string_view path) {
  return std::string(path.substr(0, path.size() - pathExt(path).size()));
}

bool isSinglePathElement(std::string_view name) {
  const std::string_view refused = kNativePathStyle == PathStyle::Windows
                                       ? std::string_view("/\\\0:", 4)
                                       : std::string_view("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(refused) == std::string_view::npos;
}

}  // namespace kelloma
