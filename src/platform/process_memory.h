// The process's own memory as the system sees it.
#pragma once

namespace kelloma {

// Hands memory that the process has freed back to the system. The allocator keeps what large
// replies and walks free for reuse, spread over the threads' heaps, so without this the resident
// size stays at the peak of the largest piece of work long after it ended. Costs a pass over the
// free lists: call it after such work, not per request.
void releaseFreedMemory();

// Keeps the allocator to two heaps shared by all threads, where it would otherwise give busy
// threads heaps of their own, and to fixed limits for what it takes from and gives back to the
// system, where it would otherwise raise them after each large block freed. What one thread's
// walk or reply freed is then reused by the next piece of work on any thread, and large blocks
// go back to the system when freed. Call once at start, before any thread is made.
void shareAllocatorHeaps();

}  // namespace kelloma
