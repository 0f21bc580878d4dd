/*
 * Checks the limiter's counting at the limit, below zero, without a limit and under contention.
 */
#include "libs/ratelimiter/concurrency.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorb::libs::ratelimiter {
namespace {

TEST(ConcurrencyLimiterTest, RaisesStopAtTheLimitUntilLowered) {
  ConcurrencyInMemoryLimiter l(2);
  EXPECT_TRUE(l.Incr());
  EXPECT_TRUE(l.Incr());
  EXPECT_FALSE(l.Incr());
  EXPECT_EQ(l.Counter(), 2);
  l.Decr(2);
  EXPECT_TRUE(l.Incr());

  // Lowering past zero lets more raises through until the limit is reached
  // again.
  l.Decr(3);
  EXPECT_EQ(l.Counter(), -2);
  // From -2 it takes four raises to reach the limit of 2.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.Incr()) << i;
  EXPECT_FALSE(l.Incr());
}

TEST(ConcurrencyLimiterTest, ZeroMeansNoLimit) {
  ConcurrencyInMemoryLimiter l(0);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l.Incr());
  l.Decr(5);
  // Without a limit neither call touches the counter, so it stays at 0 after 10000 raises and a
  // decrease.
  EXPECT_EQ(l.Counter(), 0);
}

TEST(ConcurrencyLimiterTest, ConcurrentRaisesNeverPassTheLimit) {
  ConcurrencyInMemoryLimiter l(1000);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (l.Incr()) granted.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The threads make 8000 attempts and nothing lowers the counter, so exactly 1000 must succeed:
  // more would mean a raise passed the limit, fewer that one was refused too early.
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_EQ(l.Counter(), 1000);
}

}  // namespace
}  // namespace quorb::libs::ratelimiter
