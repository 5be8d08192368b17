// The file index reported for every file, as the test seam of platform/file_system.h sets it.
#pragma once

#include <cstdint>

namespace kelloma {

// The index to report for a file whose index the system gives as real: real itself unless a test
// forced another (forceFileIndexForTesting).
uint64_t reportedFileIndex(uint64_t real);

}  // namespace kelloma
