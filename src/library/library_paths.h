// How the headset names a video: a root id and a path relative to it. Turning that pair into a
// file path that surely lies inside the root, and the state key that names the video in the
// caches, the thumbnail names and the recent list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config_store.h"
#include "util/paths.h"
#include "util/result.h"

namespace kelloma {

struct ResolvedPath {
  std::string abs;  // absolute path inside the root (the root's directory for the root itself)
  std::string rel;  // cleaned relative path with forward slashes; empty for the root itself
};

// Resolves raw (backslashes count as separators) inside the root named rootId. Errors are exactly
// "unknown root", "invalid path" (a path leaving the root through "..", a drive or network prefix
// such as "C:/x" or "//server/share", a NUL byte, and with Windows style a ":" anywhere, which
// there names a file's alternate data stream) and "path escape". A single leading separator stays
// inside the root. Nothing is looked up on disk.
Result<ResolvedPath> resolvePath(const ConfigStore& config, const std::string& rootId,
                                 std::string_view raw, PathStyle style = kNativePathStyle);

// rootId + "/" + rel with backslashes turned into "/" and one leading "/" dropped.
std::string stateKey(std::string_view rootId, std::string_view rel);
// The root id and relative path of a key; nothing unless the first "/" is neither the first nor
// the last character.
std::optional<std::pair<std::string, std::string>> splitStateKey(std::string_view key);

}  // namespace kelloma
