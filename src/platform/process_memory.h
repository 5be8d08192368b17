// The process's own memory as the system sees it.
#pragma once

namespace kelloma {

// Hands memory that the process has freed back to the system. The allocator keeps what large
// replies and walks free for reuse, spread over the threads' heaps, so without this the resident
// size stays at the peak of the largest piece of work long after it ended. Costs a pass over the
// free lists: call it after such work, not per request.
void releaseFreedMemory();

}  // namespace kelloma
