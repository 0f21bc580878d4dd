// Upload concurrency limiter.
//
// Bounds how many finished query-data records may wait for upload at once.
// Post-processing raises the counter for each record before handing it to
// the upload pipeline and hands it over only when the raise succeeds (else
// the record is counted as skipped); the pipeline lowers the counter by the
// size of each batch it flushes.
//
// Thread safety: `Incr` and `Decr` may run on any threads at once; the
// counter changes only by atomic operations, so concurrent raises never
// pass the limit.
#ifndef QUORB_LIBS_RATELIMITER_CONCURRENCY_H_
#define QUORB_LIBS_RATELIMITER_CONCURRENCY_H_

#include <atomic>
#include <cstdint>

namespace quorb::libs::ratelimiter {

// What the engine and the pipeline's flush callback hold.
class ConcurrencyLimiter {
 public:
  virtual ~ConcurrencyLimiter() = default;
  // Lowers the counter by `count`.
  virtual void Decr(int64_t count) = 0;
  // Raises the counter by one; false (and no change) at the limit.
  virtual bool Incr() = 0;
};

class ConcurrencyInMemoryLimiter final : public ConcurrencyLimiter {
 public:
  // `limit` 0 means no limit. Logs "concurrency limiter created".
  explicit ConcurrencyInMemoryLimiter(int64_t limit);

  void Decr(int64_t count) override;
  bool Incr() override;

  int64_t Limit() const { return limit_; }
  // The current count (for tests and reports). It is not held at zero: a
  // decrease by more than was raised makes it negative.
  int64_t Counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> counter_{0};
};

}  // namespace quorb::libs::ratelimiter

#endif  // QUORB_LIBS_RATELIMITER_CONCURRENCY_H_
