// Changes to files that tests make and std::filesystem cannot make alike on every system: exact
// modification times (folders too), bytes written in place at an offset, symbolic links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelloma::testing {

// Sets the modification (and access) time of the file or folder at path to unixSeconds plus
// nanos, to the finest step the file system keeps (1 ns on Linux, 100 ns on NTFS). Throws when
// it cannot.
void setModTime(const std::string& path, int64_t unixSeconds, int64_t nanos = 0);

// Writes bytes into the existing file at path from offset on, leaving the rest of the file as it
// is (a hole before offset stays a hole). Throws when it cannot.
void writeAt(const std::string& path, uint64_t offset, std::string_view bytes);

// Makes a symbolic link at link to target, which need not exist; a relative target is relative
// to the link's folder. Throws when it cannot.
void makeSymlink(const std::string& target, const std::string& link);

}  // namespace kelloma::testing
