/*
 * Runs threads against the clock and checks when their waits end, what they return and how many
 * still count as sleeping. The threaded tests call AwaitSleepers before they first advance, so
 * that the deadlines are already computed from the old time. They join a thread before relying on
 * its result, since Advance wakes it but does not wait for it to run.
 */
#include "testutil/fake_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorb::testutil {
namespace {

using namespace std::chrono_literals;
using libs::qov_time::Clock;

TEST(FakeClockTest, SleepersWakeExactlyWhenTheirDeadlineComes) {
  FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  const std::array<Clock::Duration, 3> spans = {1s, 2s, 3s};
  std::array<std::atomic<bool>, 3> done{};
  std::array<Clock::TimePoint, 3> woke_at{};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < spans.size(); ++i) {
    threads.emplace_back([&, i] {
      clock.SleepFor(spans[i]);
      woke_at[i] = clock.Now();
      done[i] = true;
    });
  }
  // All three deadlines are now fixed relative to start; advancing sooner could let a thread add
  // its span to a later time.
  clock.AwaitSleepers(3);
  clock.Advance(2s - 1ns);
  // Only the 1s deadline has passed. Advance itself lowers the count, so this holds even if thread
  // 0 has not run again yet.
  EXPECT_EQ(clock.Sleepers(), 2u);
  threads[0].join();
  EXPECT_FALSE(done[1]);
  clock.Advance(1ns);
  EXPECT_EQ(clock.Sleepers(), 1u);
  threads[1].join();
  EXPECT_FALSE(done[2]);
  // Jumps past the 3s deadline to start + 7s (2s - 1ns + 1ns + 5s), so the last sleeper reads 7s
  // on waking, not 3s.
  clock.Advance(5s);
  threads[2].join();
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(clock.Now(), start + 7s);
  EXPECT_EQ(woke_at[0], start + 2s - 1ns);
  EXPECT_EQ(woke_at[1], start + 2s);
  EXPECT_EQ(woke_at[2], start + 7s);
}

TEST(FakeClockTest, NotPositiveSleepsAndPastDeadlinesReturnAtOnce) {
  FakeClock clock;
  clock.SleepFor(0s);
  clock.SleepFor(-1s);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(clock.WaitUntil(lock, cv, clock.Now(), [] { return false; }));
  // A true predicate ends the call before it is listed as a waiter, though the deadline is an hour
  // away.
  EXPECT_TRUE(clock.WaitUntil(lock, cv, clock.Now() + 1h, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// A waiter that a notification wakes before its deadline, one whose deadline
// passes, and one without deadline that only a notification ends.
TEST(FakeClockTest, DeadlineWaitsEndByNotificationOrByTime) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool stop = false;
  const Clock::TimePoint start = clock.Now();
  std::atomic<int> results[3] = {-1, -1, -1};
  auto wait = [&](int index, Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu);
    results[index] = clock.WaitUntil(lock, cv, deadline, [&] { return stop; }) ? 1 : 0;
    EXPECT_TRUE(lock.owns_lock());
  };
  std::thread timed(wait, 0, start + 10s);
  clock.AwaitSleepers(1);
  clock.Advance(10s);
  timed.join();
  EXPECT_EQ(results[0], 0);

  std::thread early(wait, 1, clock.Now() + 60s);
  std::thread forever(wait, 2, Clock::kNever);
  clock.AwaitSleepers(2);
  clock.Advance(24h);  // cannot end a wait without deadline
  EXPECT_EQ(clock.Sleepers(), 1u);
  early.join();
  EXPECT_EQ(results[1], 0);
  // Still the initial -1, so this wait has not returned.
  EXPECT_EQ(results[2], -1);

  std::thread notified(wait, 1, clock.Now() + 60s);
  // Counts the thread without deadline, waiting since before, and the new one.
  clock.AwaitSleepers(2);
  {
    // Changed under the mutex the waiters hold while they check it, so the change cannot fall
    // between a check and the wait after it.
    std::lock_guard<std::mutex> guard(mu);
    stop = true;
  }
  cv.notify_all();
  notified.join();
  forever.join();
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(clock.Now(), start + 10s + 24h);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// A notification that does not make the predicate true leaves the waiter
// waiting for its deadline.
TEST(FakeClockTest, UnrelatedNotificationKeepsTheWait) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, clock.Now() + 5s, [&] { return ready; }));
    done = true;
  });
  clock.AwaitSleepers(1);
  for (int i = 0; i < 100; ++i) cv.notify_all();
  // A wakeup that finds the predicate false goes back to waiting without leaving the count.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(done);
  clock.Advance(5s);
  waiter.join();
  EXPECT_TRUE(done);
}

// Many rendezvous in a row: no advance is lost and none wakes early.
TEST(FakeClockTest, StepsARepeatingSleeperRoundByRound) {
  FakeClock clock;
  constexpr int kRounds = 500;
  std::atomic<int> rounds = 0;
  std::thread sleeper([&] {
    for (int i = 0; i < kRounds; ++i) {
      clock.SleepFor(1s);
      ++rounds;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The previous Advance took the sleeper off the count, so this returns only once it is in its
    // next sleep, after the increment. That makes rounds exactly i below.
    clock.AwaitSleepers(1);
    EXPECT_EQ(rounds, i);
    clock.Advance(1s);
  }
  sleeper.join();
  EXPECT_EQ(rounds, kRounds);
}

}  // namespace
}  // namespace quorb::testutil
