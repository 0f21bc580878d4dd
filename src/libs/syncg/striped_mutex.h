// A reader-writer lock split into stripes, one per CPU (modulo the count).
//
// Data that every request reads (a shard of the query cache's store, a
// shard of the rate limiter's windows) under one reader-writer lock makes
// every reader write the lock's word: with many threads its cache line
// moves from core to core on every read. `StripedSharedMutex` keeps
// kStripes reader-writer locks, each on a cache line of its own. A reader
// takes the stripe of the CPU it runs on, shared (`Here()` or
// `Stripe(StripeHere())`), so readers on different CPUs write different
// lines; a writer takes every stripe, in order (`lock` and `unlock`, so
// std::unique_lock and std::lock_guard take it whole). A reader always
// unlocks the stripe it locked: a thread moved to another CPU meanwhile
// only shares a stripe for a while.
//
// Cost: kStripes cache lines, and a write takes kStripes locks: for data
// read far more often than written.
#ifndef QUORB_LIBS_SYNCG_STRIPED_MUTEX_H_
#define QUORB_LIBS_SYNCG_STRIPED_MUTEX_H_

#include <sched.h>

#include <cstddef>
#include <shared_mutex>

namespace quorb::libs::syncg {

template <std::size_t kStripes = 16>
class StripedSharedMutex {
  static_assert(kStripes > 0 && (kStripes & (kStripes - 1)) == 0, "kStripes must be a power of two");

 public:
  static constexpr std::size_t kStripeCount = kStripes;

  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  // The stripe of the CPU the calling thread runs on now. The CPU number is
  // read from memory the kernel keeps per thread.
  static std::size_t StripeHere() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) & (kStripes - 1);
  }

  // A stripe's lock, to be taken shared.
  std::shared_mutex& Stripe(std::size_t i) const { return stripes_[i].mu; }
  std::shared_mutex& Here() const { return Stripe(StripeHere()); }

  // Every stripe, exclusive.
  void lock() {
    for (std::size_t i = 0; i < kStripes; ++i) stripes_[i].mu.lock();
  }
  void unlock() {
    for (std::size_t i = kStripes; i-- > 0;) stripes_[i].mu.unlock();
  }

 private:
  struct alignas(64) Line {
    mutable std::shared_mutex mu;
  };
  Line stripes_[kStripes];
};

}  // namespace quorb::libs::syncg

#endif  // QUORB_LIBS_SYNCG_STRIPED_MUTEX_H_
