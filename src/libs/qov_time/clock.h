// The clock that background tasks wait on.
//
// Every wait of the control-plane client (run-loop ticks, back-off between
// attempts) goes through a `Clock`, so that tests can drive time by hand (see
// testutil/fake_clock.h) instead of sleeping. `TimeProvider` reads wall time
// for the request engine and cannot wait; a `Clock` reads steady time and
// can.
//
// Thread safety: every member may be called from any thread at once.
#ifndef QUORB_LIBS_QOV_TIME_CLOCK_H_
#define QUORB_LIBS_QOV_TIME_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorb::libs::qov_time {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  // A deadline that never falls due: `WaitUntil` with it ends only on a
  // notification that makes the predicate true.
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~Clock() = default;

  // The current point in steady time.
  virtual TimePoint Now() const = 0;

  // Blocks the calling thread for `span` of this clock's time; returns at once
  // when `span` is not positive.
  virtual void SleepFor(Duration span) = 0;

  // Waits on `cv` until `ready()` holds or this clock reaches `deadline`,
  // whichever comes first, and returns `ready()` as last evaluated.
  // `lock` must hold the mutex that guards what `ready` reads; it is released
  // while waiting and held again on return. `ready` is evaluated under it.
  // A thread that changes that state notifies `cv` (holding the mutex or
  // not) and so ends the wait before the deadline.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
};

// The steady clock of the machine.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override;
  void SleepFor(Duration span) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override;
};

// The process-wide steady clock.
Clock& RealClock();

}  // namespace quorb::libs::qov_time

#endif  // QUORB_LIBS_QOV_TIME_CLOCK_H_
