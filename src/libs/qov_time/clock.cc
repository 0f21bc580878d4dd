#include "libs/qov_time/clock.h"

#include <thread>

namespace quorb::libs::qov_time {

Clock::TimePoint SteadyClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

void SteadyClock::SleepFor(Duration span) {
  if (span > Duration::zero()) std::this_thread::sleep_for(span);
}

bool SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                            const std::function<bool()>& ready) {
  if (deadline == kNever) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

Clock& RealClock() {
  // Never destroyed: the library's background tasks keep waiting on it
  // while a host process exits, after static destructors have run.
  static SteadyClock* const clock = new SteadyClock();
  return *clock;
}

}  // namespace quorb::libs::qov_time
