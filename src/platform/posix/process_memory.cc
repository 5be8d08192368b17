#include "platform/process_memory.h"

#include <malloc.h>

namespace kelloma {

void releaseFreedMemory() { ::malloc_trim(0); }

// Two heaps: with one, the start-up's threads (the index's walk, reading meta.json) waited for each
// other's allocations. The fixed limits stop the allocator from raising its thresholds to the size
// of the largest block freed (tens of megabytes after a whole-library listing); raised, they kept
// what such a listing had freed, at the top of a heap, from going back to the system.
void shareAllocatorHeaps() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace kelloma
