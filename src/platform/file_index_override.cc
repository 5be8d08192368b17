#include "platform/file_index_override.h"

#include <atomic>
#include <optional>

#include "platform/file_system.h"

namespace kelloma {
namespace {

// Set only by tests; relaxed order serves, as a test sets it before it reads any folder.
std::atomic<bool> forced{false};
std::atomic<uint64_t> forcedIndex{0};

}  // namespace

void forceFileIndexForTesting(std::optional<uint64_t> index) {
  forcedIndex.store(index.value_or(0), std::memory_order_relaxed);
  forced.store(index.has_value(), std::memory_order_relaxed);
}

uint64_t reportedFileIndex(uint64_t real) {
  return forced.load(std::memory_order_relaxed) ? forcedIndex.load(std::memory_order_relaxed)
                                                : real;
}

}  // namespace kelloma
