// File systems without stable file ids, as a test makes them: while a ForcedFileIds lives, every
// file and folder the server looks up reports one file index, 0 or all ones, as FAT, ReFS and Dev
// Drive volumes and some network shares do.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_system.h"

namespace kelloma::testing {

class ForcedFileIds {
 public:
  explicit ForcedFileIds(uint64_t index) { forceFileIndexForTesting(index); }
  ~ForcedFileIds() { forceFileIndexForTesting(std::nullopt); }
  ForcedFileIds(const ForcedFileIds&) = delete;
  ForcedFileIds& operator=(const ForcedFileIds&) = delete;
};

}  // namespace kelloma::testing
