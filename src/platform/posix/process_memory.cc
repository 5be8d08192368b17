#include "platform/process_memory.h"

#include <malloc.h>

namespace kelloma {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace kelloma
