#include "platform/process_memory.h"

#include <malloc.h>

namespace kelloma {

// The C runtime's heap gives its free blocks back with _heapmin.
void releaseFreedMemory() { ::_heapmin(); }

// The C runtime has one heap for the whole process already.
void shareAllocatorHeaps() {}

}  // namespace kelloma
