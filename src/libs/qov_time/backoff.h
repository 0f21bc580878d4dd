// Exponential back-off with jitter, for retrying calls to the control plane
// (the settings URL, schema uploads).
//
// Attempt 1 runs at once. Before each retry the caller waits a span drawn
// uniformly between (1 - factor) and (1 + factor) times the current interval;
// after each wait the interval grows by `multiplier`, up to `max_interval`.
// The attempts end when `max_retries` retries have been made, or when the
// next wait would end more than `max_elapsed` after the first attempt began.
//
// The logic reads only `Clock::Now` and an injected uniform draw, so a fake
// clock and a fixed draw make every sequence exact.
#ifndef QUORB_LIBS_QOV_TIME_BACKOFF_H_
#define QUORB_LIBS_QOV_TIME_BACKOFF_H_

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "libs/pkgerrors/error.h"
#include "libs/qov_time/clock.h"

namespace quorb::libs::qov_time {

struct BackoffPolicy {
  Clock::Duration initial_interval = std::chrono::milliseconds(500);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  Clock::Duration max_interval = std::chrono::seconds(60);
  Clock::Duration max_elapsed = std::chrono::minutes(15);
  int max_retries = 6;
};

// A draw from [0, 1).
using UniformDraw = std::function<double()>;

// A pseudo-random uniform draw seeded from the clock; each thread has its own
// generator.
double DefaultUniformDraw();

// The state of one series of attempts. Not thread-safe: one series, one
// thread.
class ExponentialBackoff {
 public:
  // Begins a series: the first attempt starts now. The clock must outlive
  // the series.
  explicit ExponentialBackoff(const Clock& clock, BackoffPolicy policy = {},
                              UniformDraw draw = DefaultUniformDraw);

  // The wait before the next retry, or nothing when the attempts end. Each
  // call that returns a wait counts one retry.
  std::optional<Clock::Duration> NextWait();

  // The interval the next wait is drawn around.
  Clock::Duration CurrentInterval() const { return Clock::Duration(static_cast<int64_t>(interval_)); }
  int Retries() const { return retries_; }

 private:
  const Clock& clock_;
  BackoffPolicy policy_;
  UniformDraw draw_;
  Clock::TimePoint start_;
  double interval_;  // nanoseconds
  int retries_ = 0;
};

// Runs `attempt` until it succeeds or the series ends, waiting on `clock`
// between attempts (the waits are not cut short). Returns the first success
// or the last failure. An attempt that should end the series without a
// retry returns a success value that says so.
template <typename T>
Expected<T> RetryWithBackoff(Clock& clock, ExponentialBackoff& backoff, const std::function<Expected<T>()>& attempt) {
  for (;;) {
    Expected<T> result = attempt();
    if (result) return result;
    const std::optional<Clock::Duration> wait = backoff.NextWait();
    if (!wait) return result;
    clock.SleepFor(*wait);
  }
}

}  // namespace quorb::libs::qov_time

#endif  // QUORB_LIBS_QOV_TIME_BACKOFF_H_
