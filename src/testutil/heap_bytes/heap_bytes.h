// Heap bytes in use by a test program, so that its tests can tell what a
// call holds. Linking this library replaces the global operator new and
// delete of the program: every allocation counts its block's usable size
// until it is freed, and the most in use is kept as a peak. Each thread
// also counts the allocations it made, so that a test can tell that a call
// allocates nothing while other threads of the program do. Blocks that the
// library maps for itself in place of heap blocks (record arrays of large
// documents; libs::base::SetMappedObserver) count as bytes in use too.
// Under ThreadSanitizer, whose runtime owns operator new and delete, nothing
// is replaced and every count stays 0: `HeapCounted` tells.
#ifndef QUORB_TESTUTIL_HEAP_BYTES_HEAP_BYTES_H_
#define QUORB_TESTUTIL_HEAP_BYTES_HEAP_BYTES_H_

#include <cstdint>

namespace quorb::testutil {

// Whether this program's allocations are counted (false under
// ThreadSanitizer).
bool HeapCounted();

// Bytes in use now.
int64_t HeapBytes();

// The most in use since the last `StartHeapPeak`.
int64_t HeapPeak();

// Starts the peak again from what is in use now, and returns that.
int64_t StartHeapPeak();

// The calls of the global operator new that the calling thread made so far.
int64_t HeapAllocationsHere();

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_HEAP_BYTES_HEAP_BYTES_H_
