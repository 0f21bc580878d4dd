#include "libs/threads/threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <vector>

namespace quorb::libs::threads {
namespace {

using namespace std::chrono_literals;

// Runs `n` bodies that all wait until every one of them has started (so
// each needs a thread of its own); returns the ids of their threads.
std::set<std::thread::id> RunTogether(int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> ids;
  std::vector<std::shared_ptr<Running>> running;
  for (int i = 0; i < n; ++i) {
    running.push_back(RunParked([&] {
      std::unique_lock lk(mu);
      ids.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return started == n; });
    }));
  }
  for (auto& r : running) EXPECT_TRUE(r->Wait());
  EXPECT_EQ(started, n);
  return ids;
}

TEST(ThreadsTest, BodiesRunTogetherAndTheirThreadsServeLaterOnes) {
  const std::set<std::thread::id> first = RunTogether(4);
  EXPECT_EQ(first.size(), 4u);
  const size_t made = ThreadCount();
  // Later bodies, one after another or together, get the parked threads.
  for (int i = 0; i < 20; ++i) {
    std::thread::id ran_on;
    auto r = RunParked([&] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(r->Wait());
    EXPECT_TRUE(r->Done());
    EXPECT_EQ(first.count(ran_on), 1u);
  }
  EXPECT_EQ(RunTogether(4), first);
  EXPECT_EQ(ThreadCount(), made);
}

TEST(ThreadsTest, BodyThatThrowsOrWaitsForItselfEndsAndItsThreadStays) {
  std::promise<std::shared_ptr<Running>> self;
  auto self_future = self.get_future();
  std::atomic<int> waited{-1};
  auto r = RunParked([&] {
    waited = self_future.get()->Wait() ? 1 : 0;
    throw std::runtime_error("body failed");
  });
  self.set_value(r);
  ASSERT_TRUE(r->Wait());
  EXPECT_EQ(waited.load(), 0);
  const size_t made = ThreadCount();
  auto next = RunParked([] {});
  EXPECT_TRUE(next->Wait());
  EXPECT_EQ(ThreadCount(), made);
}

// A forked child has none of its parent's threads: its bodies get threads
// of its own.
TEST(ThreadsForkTest, ChildRunsBodiesAfterTheParentParkedThreads) {
  ASSERT_TRUE(RunParked([] {})->Wait());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    std::atomic<bool> ran{false};
    const bool waited = RunParked([&] { ran = true; })->Wait();
    ::_exit(waited && ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace quorb::libs::threads
