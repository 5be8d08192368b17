#include "library/library_paths.h"

#include <algorithm>

#include "config/config_store.h"
#include "util/paths.h"

namespace kelloma {
namespace {

// Paths the headset sends follow Windows rules everywhere: "C:/x" names a drive and "//host/share"
// a network location, both outside any root.
bool hasVolumePrefix(std::string_view p) {
  bool drive = p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
               (p.size() == 2 || p[2] == '/');
  bool network = p.size() >= 3 && p[0] == '/' && p[1] == '/' && p[2] != '/';
  return drive || network;
}

}  // namespace

Result<ResolvedPath> resolvePath(const ConfigStore& config, const std::string& rootId,
                                 std::string_view raw, PathStyle style) {
  auto root = config.getRoot(rootId);
  if (!root) return Error("unknown root");
  std::string slashed(raw);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find('\0') != std::string::npos || hasVolumePrefix(slashed) ||
      (style == PathStyle::Windows && slashed.find(':') != std::string::npos)) {
    return Error("invalid path");
  }
  // Cleaned by the same rules on every system: the volume prefixes are refused above, and a
  // Windows cleaning would read "C:x" as a volume where the headset means a name.
  std::string cleaned = cleanPath(slashed, PathStyle::Posix);
  if (cleaned == "." || cleaned == "/") return ResolvedPath{root->Dir, ""};
  if (cleaned.starts_with("..")) return Error("invalid path");
  std::string abs = joinPath(root->Dir, cleaned);
  // A root that is a whole file system ("/", "C:/") already ends in its separator.
  std::string prefix = root->Dir.ends_with('/') ? root->Dir : root->Dir + "/";
  if (!abs.starts_with(prefix) || abs.size() == prefix.size()) return Error("path escape");
  return ResolvedPath{abs, abs.substr(prefix.size())};
}

std::string stateKey(std::string_view rootId, std::string_view rel) {
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(rootId) + "/" + path;
}

std::optional<std::pair<std::string, std::string>> splitStateKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash == key.size() - 1) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, slash)), std::string(key.substr(slash + 1)));
}

}  // namespace kelloma
