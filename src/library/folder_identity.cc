/*
 * Keys a folder by its file id when the index is usable, else by its cleaned path, folded only for
 * Windows style.
 */
#include "library/folder_identity.h"

#include <cstdint>

#include "util/unicode_text.h"

namespace kelloma {

FolderIdentity folderIdentity(const FileInfo& info, const std::string& path, PathStyle style) {
  if (info.Id.Index != 0 && info.Id.Index != ~uint64_t{0}) return {info.Id, ""};
  std::string cleaned = cleanPath(path, style);
  return {{}, style == PathStyle::Windows ? foldCase(cleaned) : std::move(cleaned)};
}

}  // namespace kelloma
