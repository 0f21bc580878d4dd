/*
 * Keeps a count below a fixed limit with one atomic counter: Incr claims a place by
 * compare-and-exchange, Decr gives back many at once, and with a limit of 0 both return before
 * touching the counter.
 */
#include "libs/ratelimiter/concurrency.h"

#include "libs/log/log.h"

namespace quorb::libs::ratelimiter {

ConcurrencyInMemoryLimiter::ConcurrencyInMemoryLimiter(int64_t limit) : limit_(limit) {
  log::Info().Int("limit", limit).Msg("concurrency limiter created");
}

bool ConcurrencyInMemoryLimiter::Incr() {
  if (limit_ == 0) return true;
  int64_t current = counter_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the limit is tested against the fresh value before every
  // retry.
  do {
    if (current >= limit_) return false;
  } while (!counter_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  log::Debug().Int("counter", current + 1).Msg("concurrency limiter increase");
  return true;
}

void ConcurrencyInMemoryLimiter::Decr(int64_t count) {
  if (limit_ == 0) return;
  // fetch_sub returns the old value, so count is subtracted again to log the new one.
  int64_t now = counter_.fetch_sub(count, std::memory_order_relaxed) - count;
  log::Debug().Int("counter", now).Msg("concurrency limiter decrease");
}

}  // namespace quorb::libs::ratelimiter
