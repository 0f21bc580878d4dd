/*
 * Computes jittered, growing waits until a retry or time limit ends the series. NextWait draws
 * around the current interval, checks the limits, and only then counts the retry and grows the
 * interval.
 */
#include "libs/qov_time/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorb::libs::qov_time {

double DefaultUniformDraw() {
  thread_local std::mt19937_64 generator(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

ExponentialBackoff::ExponentialBackoff(const Clock& clock, BackoffPolicy policy, UniformDraw draw)
    : clock_(clock),
      policy_(policy),
      draw_(std::move(draw)),
      start_(clock.Now()),
      interval_(static_cast<double>(std::min(policy.initial_interval, policy.max_interval).count())) {}

std::optional<Clock::Duration> ExponentialBackoff::NextWait() {
  if (retries_ >= policy_.max_retries) return std::nullopt;
  const double current = interval_;
  const double delta = policy_.randomization_factor * current;
  double u = draw_();
  // clamp would pass NaN through, and converting NaN to an integer is undefined. At 500 ms and
  // factor 0.5, u = 1 gives 250 + 500 = 750 ms.
  u = std::clamp(std::isnan(u) ? 0.0 : u, 0.0, 1.0);
  const auto wait = Clock::Duration(static_cast<int64_t>(current - delta + u * 2 * delta));
  // A refused wait leaves the count and interval unchanged.
  if ((clock_.Now() - start_) + wait > policy_.max_elapsed) return std::nullopt;
  ++retries_;
  // Kept in floating point so that repeated growth does not drift.
  interval_ = std::min(current * policy_.multiplier, static_cast<double>(policy_.max_interval.count()));
  return wait;
}

}  // namespace quorb::libs::qov_time
