// A counting global allocator for the benchmark programs: every call of the
// global operator new counts one heap allocation, so that a benchmark can
// report allocations per iteration after its warm-up. It also keeps the
// bytes in use (as the allocator sized them) and, once a benchmark starts a
// peak measurement, their high-water mark.
//
// The counts are kept per thread, each in a cache line of its own that only
// that thread writes, and summed when read: a shared counter that every
// allocation of every thread updated would move its cache line from core to
// core and make many-thread benchmarks measure the counter. Only a peak
// measurement, which single-thread benchmarks start, updates shared
// counters.
//
// Blocks that the library maps for itself instead of taking them from the
// heap (libs::base::SetMappedObserver) count as bytes in use too, so that
// the bytes and the peak are those of everything the program holds; they
// are not counted as allocations.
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

#include "libs/base/mapped_allocator.h"

namespace quorb::bench {

namespace internal {

// One thread's counts. A thread with a slot of its own writes it with plain
// loads and stores; threads past the last slot share the overflow slot and
// write it with atomic additions.
struct alignas(64) Counts {
  std::atomic<uint64_t> allocations{0};
  std::atomic<int64_t> live_bytes{0};
};

inline constexpr int kSlots = 4096;  // slots are never reused: one per thread ever started
inline Counts g_slots[kSlots + 1];   // the last one is the overflow slot
inline std::atomic<int> g_next_slot{0};
inline thread_local Counts* t_slot = nullptr;
inline thread_local bool t_shared = false;

inline Counts& Slot() {
  if (t_slot == nullptr) {
    const int i = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    t_shared = i >= kSlots;
    t_slot = &g_slots[t_shared ? kSlots : i];
  }
  return *t_slot;
}

template <class T>
inline void Add(std::atomic<T>& counter, T n) {
  if (t_shared) {
    counter.fetch_add(n, std::memory_order_relaxed);
  } else {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

// Peak measurement: off until StartPeak.
inline std::atomic<bool> g_peak_on{false};
inline std::atomic<int64_t> g_tracked_live{0};
inline std::atomic<int64_t> g_peak_bytes{0};

// Observers of every allocation and release (alloc_sites.h), none until set.
inline std::atomic<void (*)(void*, std::size_t)> g_on_alloc{nullptr};
inline std::atomic<void (*)(void*)> g_on_free{nullptr};

}  // namespace internal

// Allocations made by the calling thread (for figures of one thread while
// others allocate too).
inline thread_local uint64_t t_allocations = 0;

// Counts `size` more bytes in use (fewer when negative).
inline void CountBytes(int64_t size) {
  internal::Add(internal::Slot().live_bytes, size);
  if (!internal::g_peak_on.load(std::memory_order_relaxed)) return;
  const int64_t live = internal::g_tracked_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = internal::g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !internal::g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

inline void CountAllocated(void* p) { CountBytes(static_cast<int64_t>(malloc_usable_size(p))); }

inline void CountMapped(ptrdiff_t bytes) { CountBytes(static_cast<int64_t>(bytes)); }

namespace internal {
inline const bool g_counts_mapped = (libs::base::SetMappedObserver(&CountMapped), true);
}  // namespace internal

inline void CountFreed(void* p) {
  if (p == nullptr) return;
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  internal::Add(internal::Slot().live_bytes, -size);
  if (internal::g_peak_on.load(std::memory_order_relaxed)) {
    internal::g_tracked_live.fetch_sub(size, std::memory_order_relaxed);
  }
}

// Heap bytes in use now by the whole program (as the allocator sized them).
inline int64_t LiveBytes() {
  int64_t live = 0;
  for (const internal::Counts& c : internal::g_slots) live += c.live_bytes.load(std::memory_order_relaxed);
  return live;
}

// Starts a peak measurement: the high-water mark becomes the bytes in use
// now, which are returned. From the first call on, every allocation and
// release also updates shared counters.
inline int64_t StartPeak() {
  internal::g_peak_on.store(true);
  const int64_t live = LiveBytes();
  internal::g_tracked_live.store(live);
  internal::g_peak_bytes.store(live);
  return live;
}

// The most bytes in use since StartPeak returned `base`, above `base`.
inline int64_t PeakSince(int64_t base) { return internal::g_peak_bytes.load() - base; }

// Allocations so far in the whole program.
inline uint64_t AllocationCount() {
  uint64_t n = 0;
  for (const internal::Counts& c : internal::g_slots) n += c.allocations.load(std::memory_order_relaxed);
  return n;
}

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
  quorb::bench::internal::Add(quorb::bench::internal::Slot().allocations, uint64_t{1});
  ++quorb::bench::t_allocations;
  if (void* p = std::malloc(n ? n : 1)) {
    quorb::bench::CountAllocated(p);
    if (auto* observe = quorb::bench::internal::g_on_alloc.load(std::memory_order_relaxed)) observe(p, n);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (auto* observe = quorb::bench::internal::g_on_free.load(std::memory_order_relaxed)) observe(p);
  quorb::bench::CountFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

#endif  // QUORB_BENCH_ALLOC_COUNTER_H_
