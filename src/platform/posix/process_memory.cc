#include "platform/process_memory.h"

#include <malloc.h>

namespace kelloma {

void releaseFreedMemory() { ::malloc_trim(0); }

// Two rather than one: the connection threads' small allocations then rarely wait for each other.
void shareAllocatorHeaps() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace kelloma
