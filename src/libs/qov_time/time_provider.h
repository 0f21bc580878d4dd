// The replaceable clock of the request engine.
//
// The engine reads the current time through a `TimeProvider` so that the
// clock that drives rate-limit windows can be replaced, in tests by a fixed
// or stepping clock. `Time` is the wall clock and the default.
//
// Thread safety: `Time::Now` may be called from any thread at once; other
// implementations must be as safe when the engine is shared between threads.
#ifndef QUORB_LIBS_QOV_TIME_TIME_PROVIDER_H_
#define QUORB_LIBS_QOV_TIME_TIME_PROVIDER_H_

#include <chrono>

namespace quorb::libs::qov_time {

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;

  // The current point in time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The wall clock.
class Time final : public TimeProvider {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace quorb::libs::qov_time

#endif  // QUORB_LIBS_QOV_TIME_TIME_PROVIDER_H_
