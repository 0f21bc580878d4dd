// A counting global allocator for the benchmark programs: every call of the
// global operator new counts one heap allocation, so that a benchmark can
// report allocations per iteration after its warm-up.
//
// The header defines the replaceable global allocation operators: include it
// in exactly one source file of a program (each benchmark program is one).
#ifndef QUORB_BENCH_ALLOC_COUNTER_H_
#define QUORB_BENCH_ALLOC_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorb::bench {

inline std::atomic<uint64_t> g_allocations{0};

// Allocations so far in the whole program.
inline uint64_t AllocationCount() { return g_allocations.load(); }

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
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif  // QUORB_BENCH_ALLOC_COUNTER_H_
