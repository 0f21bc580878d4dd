// A periodic tick read from a `Clock`, for a loop that waits on several
// events at once (one condition variable, deadline = the earliest tick).
//
// Ticks fall due every `interval` from the start or the last reset. At most
// one tick is pending: ticks that fall due while nobody takes them coalesce
// into that one, and after a take the next tick comes at the next multiple
// of the interval, so the phase is kept. `Reset` drops the pending tick and
// fires first one full interval later; `Stop` drops it and fires no more
// (until a `Reset`).
//
// Thread safety: none; one thread owns a ticker. The clock may be shared.
#ifndef QUORB_LIBS_QOV_TIME_TICKER_H_
#define QUORB_LIBS_QOV_TIME_TICKER_H_

#include "libs/qov_time/clock.h"

namespace quorb::libs::qov_time {

class Ticker {
 public:
  using Duration = Clock::Duration;
  using TimePoint = Clock::TimePoint;

  // Starts ticking: the first tick falls due one interval from now. An
  // interval below 1 ns counts as 1 ns. The clock must outlive the ticker.
  Ticker(const Clock& clock, Duration interval);

  // When the next tick falls due (in the past while one is pending);
  // `Clock::kNever` once stopped. The deadline to wait for.
  TimePoint Deadline() const { return next_; }

  // Whether a tick is pending now.
  bool Ready() const { return next_ != Clock::kNever && clock_.Now() >= next_; }

  // Takes the pending tick: true when there was one.
  bool Take();

  // Drops any pending tick and ticks every `interval` from now on.
  void Reset(Duration interval);

  // Drops any pending tick and ticks no more.
  void Stop() { next_ = Clock::kNever; }

  Duration Interval() const { return interval_; }

 private:
  const Clock& clock_;
  Duration interval_;
  TimePoint next_;
};

}  // namespace quorb::libs::qov_time

#endif  // QUORB_LIBS_QOV_TIME_TICKER_H_
