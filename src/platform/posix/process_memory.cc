#include "platform/process_memory.h"

#include <malloc.h>

namespace kelloma {

void releaseFreedMemory() { ::malloc_trim(0); }

// One heap: releaseFreedMemory trims the top of the main heap only, and a second heap kept what
// a whole-library listing had freed at its top. The fixed limits stop the allocator from
// raising its thresholds to the size of the largest block freed (tens of megabytes after such a
// listing), above which nothing freed would be given back.
void shareAllocatorHeaps() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace kelloma
