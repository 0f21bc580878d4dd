#include "testutil/heap_bytes/heap_bytes.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libs/base/mapped_allocator.h"

// ThreadSanitizer's runtime defines the global operator new and delete
// itself; a second definition does not link.
#if defined(__SANITIZE_THREAD__)
#define QUORB_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORB_HEAP_COUNTED 0
#endif
#endif
#ifndef QUORB_HEAP_COUNTED
#define QUORB_HEAP_COUNTED 1
#endif

namespace {
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<int64_t> g_heap_peak{0};
thread_local int64_t t_allocations = 0;

void Count(int64_t size) {
  const int64_t now = g_heap_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Blocks the library maps for itself in place of heap blocks count too.
const bool g_counts_mapped =
    (quorb::libs::base::SetMappedObserver([](ptrdiff_t bytes) { Count(bytes); }), true);
}  // namespace

#if QUORB_HEAP_COUNTED
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  ++t_allocations;
  Count(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The no-throw forms too, so that every form of delete below frees what a
// form of new here allocated (libraries such as simdjson allocate with
// them; AddressSanitizer builds report the mix otherwise).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif  // QUORB_HEAP_COUNTED

namespace quorb::testutil {

bool HeapCounted() { return QUORB_HEAP_COUNTED != 0; }

int64_t HeapBytes() { return g_heap_bytes.load(std::memory_order_relaxed); }

int64_t HeapPeak() { return g_heap_peak.load(std::memory_order_relaxed); }

int64_t StartHeapPeak() {
  const int64_t now = HeapBytes();
  g_heap_peak.store(now, std::memory_order_relaxed);
  return now;
}

int64_t HeapAllocationsHere() { return t_allocations; }

}  // namespace quorb::testutil
