#include "libs/syncg/striped_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quorb::libs::syncg {
namespace {

// Readers on every CPU, each under its own CPU's stripe, never see a
// writer's two steps apart: taking the lock whole excludes every stripe.
TEST(StripedSharedMutexTest, AWriterExcludesReadersOnEveryCpu) {
  StripedSharedMutex<> mu;
  long first = 0, second = 0;  // plain: only the lock orders them
  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, reads{0};
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> readers;
  for (unsigned c = 0; c < cpus; ++c) {
    readers.emplace_back([&, c] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(c, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort
      while (!done.load(std::memory_order_relaxed)) {
        {
          std::shared_lock lock(mu.Here());
          if (first != second) torn.fetch_add(1, std::memory_order_relaxed);
        }
        reads.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();  // leaves the writer room on a busy machine
      }
    });
  }
  // The writes start once a reader has run: on a loaded machine the
  // readers may otherwise be scheduled only after the last write.
  while (reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    ++first;
    std::this_thread::yield();
    ++second;
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(first, 500);
  EXPECT_EQ(second, 500);
}

// The stripe of a thread kept on one CPU is that CPU's.
TEST(StripedSharedMutexTest, AThreadOnOneCpuReadsItsStripe) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned c = 0; c < cpus; ++c) {
    std::thread([c] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(c, &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;  // not allowed here
      EXPECT_EQ(StripedSharedMutex<4>::StripeHere(), c % 4) << c;
    }).join();
  }
}

}  // namespace
}  // namespace quorb::libs::syncg
