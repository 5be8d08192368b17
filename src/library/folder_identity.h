// Which folder a walk of the library is in, also on file systems that keep no stable file ids.
#pragma once

#include <compare>
#include <string>

#include "platform/file_system.h"
#include "util/paths.h"

namespace kelloma {

// A folder as a walk's set of folders seen knows it.
struct FolderIdentity {
  FileIdentity Id;
  std::string Path;  // empty when Id tells the folder apart

  auto operator<=>(const FolderIdentity&) const = default;
};

// The identity of the folder at path whose information is info: its file identity, or where the
// file system keeps none (a file index of 0 or of all ones, as FAT, ReFS and Dev Drive volumes
// and some network shares give, so that every folder would look like the first) its cleaned full
// path, case-folded with Windows style, whose names ignore case. On such a file system a folder
// reached through a link counts apart from its target.
FolderIdentity folderIdentity(const FileInfo& info, const std::string& path,
                              PathStyle style = kNativePathStyle);

}  // namespace kelloma
