/*
 * Pins the back-off sequence to exact nanoseconds and then the retry loop built on it. The series
 * tests ask for waits directly, with a fake clock that stands still unless they advance it. The
 * retry tests that need to wait run the loop on a worker thread while the test thread advances the
 * clock, so each Advance has to follow AwaitSleepers.
 */
#include "libs/qov_time/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/fake_clock.h"

namespace quorb::libs::qov_time {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using std::chrono::nanoseconds;

// Replaces the random draw with a constant: 0.5 gives the interval itself, 0 and 1 the ends of the
// jitter range.
UniformDraw Fixed(double u) {
  return [u] { return u; };
}

// Drains the series without advancing the clock, so the elapsed time stays zero and the retry
// count is what ends it in the tests below.
std::vector<nanoseconds> AllWaits(ExponentialBackoff& backoff) {
  std::vector<nanoseconds> waits;
  while (std::optional<Clock::Duration> wait = backoff.NextWait()) waits.push_back(*wait);
  return waits;
}

TEST(ExponentialBackoffTest, WaitsOfTheDefaultSeries) {
  struct Case {
    double draw;
    std::vector<nanoseconds> waits;
  };
  const Case cases[] = {
      // The current interval itself: 0.5 s, then x1.5 each time; six retries.
      {0.5, {500ms, 750ms, 1125ms, 1687500us, 2531250us, 3796875us}},
      {0.0, {250ms, 375ms, 562500us, 843750us, 1265625us, 1898437500ns}},
      {1.0, {750ms, 1125ms, 1687500us, 2531250us, 3796875us, 5695312500ns}},
      // Draws outside [0, 1] are held to its ends.
      {-3.0, {250ms, 375ms, 562500us, 843750us, 1265625us, 1898437500ns}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    FakeClock clock;
    ExponentialBackoff backoff(clock, {}, Fixed(c.draw));
    EXPECT_EQ(AllWaits(backoff), c.waits);
    EXPECT_EQ(backoff.Retries(), 6);
    // Asking again after the end still gives nothing.
    EXPECT_EQ(backoff.NextWait(), std::nullopt);
  }
}

TEST(ExponentialBackoffTest, DrawsSpreadBetweenHalfAndOneAndAHalfIntervals) {
  FakeClock clock;
  BackoffPolicy policy;
  // Both limits are raised far enough that neither ends the series within the 40 draws.
  policy.max_retries = 1000;
  policy.max_elapsed = 1000h;
  ExponentialBackoff backoff(clock, policy);  // the default pseudo-random draw
  for (int i = 0; i < 40; ++i) {
    // Read before NextWait, which grows the interval for the following wait.
    const Clock::Duration interval = backoff.CurrentInterval();
    const std::optional<Clock::Duration> wait = backoff.NextWait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(*wait, interval / 2);
    EXPECT_LE(*wait, interval * 3 / 2);
  }
}

TEST(ExponentialBackoffTest, IntervalStopsGrowingAtTheCap) {
  FakeClock clock;
  BackoffPolicy policy;
  policy.max_retries = 20;
  policy.max_elapsed = 1000h;
  ExponentialBackoff backoff(clock, policy, Fixed(0.5));
  std::vector<nanoseconds> waits = AllWaits(backoff);
  ASSERT_EQ(waits.size(), 20u);
  // The last wait below the cap: another factor of 1.5 would give about 64.9 s, so index 12
  // onwards holds 60 s.
  EXPECT_EQ(waits[11], nanoseconds(43248779296));  // 0.5 s x 1.5^11
  for (size_t i = 12; i < waits.size(); ++i) EXPECT_EQ(waits[i], 60s) << i;
  EXPECT_EQ(backoff.CurrentInterval(), 60s);

  // The cap holds the interval, not the jitter around it.
  ExponentialBackoff high(clock, policy, Fixed(1.0));
  waits = AllWaits(high);
  // 60 s less a delta of 30 s, plus the full 60 s spread.
  EXPECT_EQ(waits.back(), 90s);
}

// With attempts that take no time, the waits end when the next one would
// end past 15 minutes after the first attempt began.
TEST(ExponentialBackoffTest, WaitsEndWithinFifteenMinutes) {
  FakeClock clock;
  BackoffPolicy policy;
  // High enough that the elapsed limit, not the retry count, ends the loop.
  policy.max_retries = 1000;
  const Clock::TimePoint start = clock.Now();
  ExponentialBackoff backoff(clock, policy, Fixed(0.5));
  int waits = 0;
  while (std::optional<Clock::Duration> wait = backoff.NextWait()) {
    // Plays the part of the sleep, so that the next call sees the time as spent.
    clock.Advance(*wait);
    ++waits;
  }
  EXPECT_EQ(waits, 24);  // 12 growing waits (128.75 s in all), then 12 of 60 s
  // 848.7 s have passed; one more wait of 60 s would end at about 908.7 s, beyond the 900 s limit.
  EXPECT_EQ(clock.Now() - start, nanoseconds(848746337889));
}

TEST(ExponentialBackoffTest, TimeSpentInAttemptsCountsTowardsFifteenMinutes) {
  struct Case {
    const char* name;
    nanoseconds elapsed;  // before the first retry's wait is asked for
    std::optional<nanoseconds> wait;
  };
  // The limit applies to the end of the wait, not its start, and the end may fall exactly on it.
  const Case cases[] = {
      {"well within", 10min, 500ms},
      {"the wait ends exactly at 15 minutes", 15min - 500ms, 500ms},
      {"the wait would end 1ns past 15 minutes", 15min - 500ms + 1ns, std::nullopt},
      {"an attempt that outlasted 15 minutes", 16min, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ExponentialBackoff backoff(clock, {}, Fixed(0.5));
    clock.Advance(c.elapsed);
    EXPECT_EQ(backoff.NextWait(), c.wait);
    // A refused wait is not counted as a retry.
    EXPECT_EQ(backoff.Retries(), c.wait ? 1 : 0);
  }
}

// The retry helper runs on a thread of its own; the test sees each wait as
// a sleeper on the fake clock and ends it by advancing exactly its span.
TEST(RetryWithBackoffTest, RetriesUntilSuccessWaitingOnTheClock) {
  FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  // Atomic because the test thread reads it while the worker is running; result is a plain object
  // and is read only after join.
  std::atomic<int> attempts = 0;
  std::optional<Expected<int>> result;
  std::thread worker([&] {
    ExponentialBackoff backoff(clock, {}, Fixed(0.5));
    result = RetryWithBackoff<int>(clock, backoff, [&]() -> Expected<int> {
      // Attempts 1 to 3 fail and the fourth succeeds, which makes three waits.
      if (++attempts < 4) return Unexpected(pkgerrors::Errorf("attempt {} failed", attempts.load()));
      return 42;
    });
  });
  for (nanoseconds wait : {500ms, 750ms, 1125ms}) {
    // The worker must already be asleep: advancing earlier would move the time from which its wait
    // is measured.
    clock.AwaitSleepers(1);
    const int before = attempts;
    // Stopping 1 ns short shows that the wait does not end early; the remaining 1 ns then
    // completes it exactly.
    clock.Advance(wait - 1ns);
    EXPECT_EQ(clock.Sleepers(), 1u);  // not yet
    EXPECT_EQ(attempts, before);
    clock.Advance(1ns);
  }
  worker.join();
  EXPECT_EQ(attempts, 4);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 42);
  // 500 + 750 + 1125 ms, with no time added by the attempts themselves.
  EXPECT_EQ(clock.Now() - start, 2375ms);
}

TEST(RetryWithBackoffTest, GivesUpAfterSevenAttemptsWithTheLastFailure) {
  FakeClock clock;
  std::atomic<int> attempts = 0;
  std::optional<Expected<int>> result;
  std::thread worker([&] {
    ExponentialBackoff backoff(clock, {}, Fixed(0.5));
    result = RetryWithBackoff<int>(clock, backoff, [&]() -> Expected<int> {
      return Unexpected(pkgerrors::Errorf("attempt {} failed", ++attempts));
    });
  });
  // Six waits separate seven attempts. After the seventh failure NextWait returns nothing, so the
  // worker finishes without another sleep to release.
  for (nanoseconds wait : std::vector<nanoseconds>{500ms, 750ms, 1125ms, 1687500us, 2531250us, 3796875us}) {
    clock.AwaitSleepers(1);
    clock.Advance(wait);
  }
  worker.join();
  EXPECT_EQ(attempts, 7);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Text(), "attempt 7 failed");
}

// Runs on the test thread, as a success returns before NextWait is called; that is why the retry
// count stays at zero.
TEST(RetryWithBackoffTest, FirstSuccessDoesNotWait) {
  FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  ExponentialBackoff backoff(clock, {}, Fixed(0.5));
  Expected<std::string> result =
      RetryWithBackoff<std::string>(clock, backoff, []() -> Expected<std::string> { return std::string("ok"); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "ok");
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(backoff.Retries(), 0);
}

}  // namespace
}  // namespace quorb::libs::qov_time
