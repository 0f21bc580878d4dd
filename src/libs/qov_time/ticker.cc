#include "libs/qov_time/ticker.h"

#include <algorithm>

namespace quorb::libs::qov_time {

namespace {

Clock::Duration AtLeastOne(Clock::Duration interval) { return std::max(interval, Clock::Duration(1)); }

}  // namespace

Ticker::Ticker(const Clock& clock, Duration interval) : clock_(clock) { Reset(interval); }

bool Ticker::Take() {
  if (next_ == Clock::kNever) return false;
  const TimePoint now = clock_.Now();
  if (now < next_) return false;
  // Skip the ticks that coalesced into this one; keep the phase.
  const Duration skip = interval_ * ((now - next_) / interval_ + 1);
  next_ = skip < Clock::kNever - next_ ? next_ + skip : Clock::kNever;
  return true;
}

void Ticker::Reset(Duration interval) {
  interval_ = AtLeastOne(interval);
  const TimePoint now = clock_.Now();
  // An interval beyond the clock's range never falls due.
  next_ = interval_ < Clock::kNever - now ? now + interval_ : Clock::kNever;
}

}  // namespace quorb::libs::qov_time
