#pragma once

class QWindow;

namespace velmora {

// The allocator's share of the resident memory. glibc gives every thread that allocates a heap
// of its own (up to eight per core) and gives freed memory back to the system only from the top
// of a heap; a client whose dozen threads are mostly idle needs neither.

// At most two heaps, shared by all threads. First thing in main, before any thread starts.
void limitAllocatorArenas();

// Gives the free pages of every heap back to the system.
void releaseFreedMemory();

// Releases freed memory once start-up has settled, and each time the window leaves the front
// (start-up and a screen's animations leave much behind that the next screen does not reuse).
void releaseFreedMemoryWhenIdle(QWindow& window);

}  // namespace velmora
