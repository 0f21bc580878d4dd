/*
 * Drives Ticker with a fake clock, so that each tick falls due at an exact moment and no test
 * waits in real time. Most of the behaviour is covered by a table of short scripts, each run
 * against a fresh clock and ticker and closed by a check of the final deadline. The last test runs
 * two tickers in a thread of their own, where the test thread moves the clock and must let the
 * loop go back to sleep before it reads the counts.
 */
#include "libs/qov_time/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/fake_clock.h"

namespace quorb::libs::qov_time {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;

enum class Op { kAdvance, kTake, kReset, kStop };

// One action of a script. Fields that do not belong to the operation are left at zero or false by
// the helpers below and are not read.
struct Step {
  Op op;
  Clock::Duration span;  // kAdvance, kReset
  bool took;             // kTake: whether a tick was pending
};

constexpr Step Advance(Clock::Duration span) { return {Op::kAdvance, span, false}; }
constexpr Step Take(bool took) { return {Op::kTake, {}, took}; }
constexpr Step Reset(Clock::Duration span) { return {Op::kReset, span, false}; }
constexpr Step Stop() { return {Op::kStop, {}, false}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  Clock::Duration deadline_after_start;  // Deadline() at the end; zero for never
};

TEST(TickerTest, StepTables) {
  // The ticker starts with a 100 ms interval. In the coalescing case the first take comes at 350
  // ms with the deadline at 100 ms: Take moves it by 100 * ((350 - 100) / 100 + 1) = 300 ms to 400
  // ms, so a take at 399 ms fails and one at 400 ms succeeds, leaving 500 ms. Reset starts a new
  // phase instead: at 250 ms it sets the deadline to 350 ms, and the take there leaves 450 ms.
  const Case cases[] = {
      {"nothing before the first interval", {Advance(99ms), Take(false), Advance(1ms), Take(true), Take(false)}, 200ms},
      {"one tick per interval", {Advance(100ms), Take(true), Advance(100ms), Take(true), Advance(100ms), Take(true)}, 400ms},
      {"ticks that nobody takes coalesce into one",
       {Advance(350ms), Take(true), Take(false), Advance(49ms), Take(false), Advance(1ms), Take(true)},
       500ms},
      {"a late take keeps the phase", {Advance(150ms), Take(true), Advance(50ms), Take(true)}, 300ms},
      {"a take exactly on a later tick skips it", {Advance(300ms), Take(true), Advance(99ms), Take(false)}, 400ms},
      {"reset drops the pending tick and waits a full interval",
       {Advance(250ms), Reset(100ms), Take(false), Advance(99ms), Take(false), Advance(1ms), Take(true)},
       450ms},
      {"reset to a longer interval", {Advance(50ms), Reset(1s), Advance(999ms), Take(false), Advance(1ms), Take(true)},
       2050ms},
      {"stop drops the pending tick and ends ticking", {Advance(150ms), Stop(), Take(false), Advance(24h), Take(false)},
       0ms},
      {"reset after stop ticks again", {Stop(), Advance(1s), Reset(100ms), Advance(100ms), Take(true)}, 1200ms},
      {"an interval below 1ns counts as 1ns", {Reset(0ms), Advance(1ns), Take(true), Advance(5ns), Take(true), Take(false)},
       7ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the ticker, which keeps a reference to it, so it is destroyed after the
    // ticker.
    FakeClock clock;
    const Clock::TimePoint start = clock.Now();
    Ticker ticker(clock, 100ms);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::kAdvance:
          clock.Advance(step.span);
          break;
        case Op::kTake: {
          // Ready comes first because Take uses up the tick. Both must agree, and Ready must leave
          // the tick pending.
          EXPECT_EQ(ticker.Ready(), step.took) << "step " << i;
          EXPECT_EQ(ticker.Take(), step.took) << "step " << i;
          break;
        }
        case Op::kReset:
          ticker.Reset(step.span);
          break;
        case Op::kStop:
          ticker.Stop();
          break;
      }
    }
    // Zero can stand for never because an active ticker's deadline is at least 1 ns after the
    // start.
    if (c.deadline_after_start == Clock::Duration::zero()) {
      EXPECT_EQ(ticker.Deadline(), Clock::kNever);
    } else {
      EXPECT_EQ(ticker.Deadline() - start, c.deadline_after_start);
    }
  }
}

TEST(TickerTest, HugeIntervalsNeverFallDue) {
  FakeClock clock;
  // Adding this interval to the current time could overflow, so Reset compares it with the range
  // left before kNever and settles on kNever. Take then returns false however far the clock moves.
  Ticker ticker(clock, Clock::Duration::max());
  EXPECT_EQ(ticker.Deadline(), Clock::kNever);
  clock.Advance(24h * 365);
  EXPECT_FALSE(ticker.Take());
}

// A loop as the service manager runs it: one condition variable for a stop
// flag and two tickers; the wait ends at the earlier tick or on the stop.
TEST(TickerTest, LoopWaitsForTheEarliestTickerOrAStop) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool stop = false;
  // Atomic because the test thread reads the counts without the mutex while the loop may be
  // running.
  std::atomic<int> fast_ticks = 0;
  std::atomic<int> slow_ticks = 0;
  std::thread loop([&] {
    // Both tickers live inside the loop's thread, since a ticker belongs to one thread; the clock
    // is what the threads share.
    Ticker fast(clock, 1s);
    Ticker slow(clock, 5s);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      const Clock::TimePoint deadline = std::min(fast.Deadline(), slow.Deadline());
      if (clock.WaitUntil(lock, cv, deadline, [&] { return stop; })) {
        fast.Stop();
        slow.Stop();
        return;
      }
      // The wait does not say which ticker was due, so both are tried; Take does nothing on one
      // that is not. At 5 s and 10 s both count in the same pass.
      if (fast.Take()) ++fast_ticks;
      if (slow.Take()) ++slow_ticks;
    }
  });
  clock.AwaitSleepers(1);  // the tickers start before the loop first waits
  for (int second = 1; second <= 10; ++second) {
    clock.Advance(1s);
    // Lets the woken loop finish its pass; otherwise the checks could run before the ticks are
    // counted.
    clock.AwaitSleepers(1);
    EXPECT_EQ(fast_ticks, second);
    EXPECT_EQ(slow_ticks, second / 5);
  }
  clock.Advance(2500ms);  // two fast ticks fall due in one step: one is taken
  clock.AwaitSleepers(1);
  // The clock is now at 12.5 s. The fast deadline was 11 s, so one take covers the ticks at 11 s
  // and 12 s and moves it to 13 s; the slow one is not due until 15 s.
  EXPECT_EQ(fast_ticks, 11);
  {
    // The flag is a plain bool shared through the mutex. Setting it under the lock keeps the loop
    // from seeing false and then missing the notification.
    std::lock_guard<std::mutex> guard(mu);
    stop = true;
  }
  cv.notify_all();
  loop.join();
  EXPECT_EQ(fast_ticks, 11);
  EXPECT_EQ(slow_ticks, 2);
}

}  // namespace
}  // namespace quorb::libs::qov_time
