// The process's own memory as the system sees it.
#pragma once

namespace kelloma {

// Hands memory that the process has freed back to the system. The allocator keeps what large
// replies and walks free for reuse, spread over the threads' heaps, so without this the resident
// size stays at the peak of the largest piece of work long after it ended. Costs a pass over the
// free lists: call it after such work, not per request.
void releaseFreedMemory();

// Keeps the allocator to a few heaps shared by all threads, where it would otherwise give busy
// threads heaps of their own: what one thread's walk or reply freed is then reused by the next
// piece of work on any thread, and long-lived records are not scattered over pages that stay
// resident for them alone. Call once at start, before any thread is made.
void shareAllocatorHeaps();

}  // namespace kelloma
