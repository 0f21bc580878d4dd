// A counting global allocator for the benchmark programs: every call of the
// global operator new counts one heap allocation, so that a benchmark can
// report allocations per iteration after its warm-up. It also keeps the
// bytes in use (as the allocator sized them) and their high-water mark, for
// peak-heap figures.
//
// The header defines the replaceable global allocation operators: include it
// in exactly one source file of a program (each benchmark program is one).
#ifndef QUORB_BENCH_ALLOC_COUNTER_H_
#define QUORB_BENCH_ALLOC_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace quorb::bench {

inline std::atomic<uint64_t> g_allocations{0};
// Allocations made by the calling thread (for figures of one thread while
// others allocate too).
inline thread_local uint64_t t_allocations = 0;
inline std::atomic<int64_t> g_live_bytes{0};
inline std::atomic<int64_t> g_peak_bytes{0};

inline void CountAllocated(void* p) {
  const int64_t live =
      g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

inline void CountFreed(void* p) {
  if (p) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// Starts a peak measurement: the high-water mark becomes the bytes in use
// now, which are returned.
inline int64_t StartPeak() {
  const int64_t live = g_live_bytes.load();
  g_peak_bytes.store(live);
  return live;
}

// The most bytes in use since StartPeak returned `base`, above `base`.
inline int64_t PeakSince(int64_t base) { return g_peak_bytes.load() - base; }

// Allocations so far in the whole program.
inline uint64_t AllocationCount() { return g_allocations.load(); }

// Allocations so far by the calling thread.
inline uint64_t ThreadAllocationCount() { return t_allocations; }

// Allocations since `before` (an AllocationCount()) per iteration; the count
// itself when no iteration ran.
inline double AllocationsPerIteration(uint64_t before, uint64_t iterations) {
  return static_cast<double>(AllocationCount() - before) / static_cast<double>(iterations ? iterations : 1);
}

}  // namespace quorb::bench

// The replaced operators pair malloc with free; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  quorb::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++quorb::bench::t_allocations;
  if (void* p = std::malloc(n ? n : 1)) {
    quorb::bench::CountAllocated(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  quorb::bench::CountFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

#endif  // QUORB_BENCH_ALLOC_COUNTER_H_
