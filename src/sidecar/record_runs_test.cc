#include "sidecar/record_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace quorb::sidecar {
namespace {

using Runs = RecordRuns<std::unique_ptr<int>>;

// One thread's records, with runs on for the first `on_for` of them; then
// a worker turns runs off, taking what they hold, and the rest are added.
// While on, the run hands its records over in full runs in the order they
// came; once off, each record is handed back at once. Each record comes
// out exactly once, in order.
TEST(RecordRunsTest, ARunIsHandedOverWhenFullAndEachRecordOnceRunsAreOff) {
  constexpr size_t kRun = Runs::kRunLength;
  struct Case {
    const char* name;
    size_t added;
    size_t on_for;                // records added while runs are on
    std::vector<size_t> handed;   // what each Add handed over, in order
    size_t taken_at_switch;       // by the worker turning runs off
  };
  std::vector<size_t> full_run(kRun, 0);
  full_run.back() = kRun;
  const auto join = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"off: each record at once", 3, 0, {1, 1, 1}, 0},
      {"on: one record waits", 1, 1, {0}, 1},
      {"on: one short of a run", kRun - 1, kRun - 1, std::vector<size_t>(kRun - 1, 0), kRun - 1},
      {"on: a full run", kRun, kRun, full_run, 0},
      {"on: a run and one more", kRun + 1, kRun + 1, join(full_run, {0}), 1},
      {"on for three, then off", 5, 3, {0, 0, 0, 1, 1}, 3},
      {"on for two runs and two, then off", 2 * kRun + 3, 2 * kRun + 2, join(join(full_run, full_run), {0, 0, 1}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    if (c.on_for > 0) runs.TurnOn();
    std::vector<int> out_order;
    std::vector<size_t> handed;
    size_t taken_at_switch = 0;
    for (size_t i = 0; i < c.added; ++i) {
      if (i == c.on_for && runs.On()) {
        std::vector<std::unique_ptr<int>> taken;
        taken.reserve(Runs::kMaxHeld);
        taken_at_switch = runs.TurnOffAndTake(taken);
        EXPECT_EQ(taken.size(), taken_at_switch);
        for (auto& p : taken) out_order.push_back(*p);
        EXPECT_EQ(runs.Held(), 0u);
      }
      std::unique_ptr<int> run[Runs::kRunLength];
      const size_t n = runs.AddTo(0, std::make_unique<int>(static_cast<int>(i)), run);
      handed.push_back(n);
      for (size_t k = 0; k < n; ++k) out_order.push_back(*run[k]);
    }
    EXPECT_EQ(handed, c.handed);
    std::vector<std::unique_ptr<int>> rest;
    rest.reserve(Runs::kMaxHeld);
    const size_t left = runs.TurnOffAndTake(rest);
    if (c.on_for < c.added) {
      EXPECT_EQ(taken_at_switch, c.taken_at_switch);
      EXPECT_EQ(left, 0u);
    } else {
      EXPECT_EQ(left, c.taken_at_switch);
    }
    EXPECT_FALSE(runs.On());
    EXPECT_EQ(runs.Held(), 0u);
    for (auto& p : rest) out_order.push_back(*p);
    std::vector<int> want;
    for (size_t i = 0; i < c.added; ++i) want.push_back(static_cast<int>(i));
    EXPECT_EQ(out_order, want);
  }
}

// A host thread adding a record while a worker turns runs off and takes
// what they hold: the record is either handed back to the host thread or
// taken by the worker, never left in a run, whichever goes first.
TEST(RecordRunsTest, ARecordAddedAsRunsTurnOffIsNeverLeftInARun) {
  constexpr int kRounds = 5000;
  Runs runs;
  std::atomic<int> round{-1};
  std::atomic<int> host_done{-1};
  std::atomic<int> worker_done{-1};
  std::vector<int> host_got(kRounds, 0);
  std::vector<int> worker_got(kRounds, 0);
  std::thread host([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      std::unique_ptr<int> run[Runs::kRunLength];
      const size_t n = runs.Add(std::make_unique<int>(r), run);
      for (size_t k = 0; k < n; ++k) host_got[*run[k]] += 1;
      host_done.store(r);
    }
  });
  std::thread worker([&] {
    std::vector<std::unique_ptr<int>> taken;
    taken.reserve(Runs::kMaxHeld);
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      runs.TurnOffAndTake(taken);
      for (auto& p : taken) worker_got[*p] += 1;
      taken.clear();
      worker_done.store(r);
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    runs.TurnOn();
    round.store(r);
    while (host_done.load() < r || worker_done.load() < r) std::this_thread::yield();
    ASSERT_EQ(runs.Held(), 0u) << "round " << r;
    ASSERT_EQ(host_got[r] + worker_got[r], 1) << "round " << r;
  }
  host.join();
  worker.join();
}

// Host threads on every CPU add records while a worker keeps turning runs
// on, taking what they hold and turning them off: every record comes out
// exactly once, and nothing is left once the hosts stop and the worker
// turns runs off a last time.
TEST(RecordRunsTest, ManyHostThreadsAndAWorkerLoseNoRecord) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  Runs runs;
  std::atomic<bool> hosts_done{false};
  std::vector<std::vector<int>> host_got(kThreads);
  std::vector<int> worker_got;
  std::thread worker([&] {
    std::vector<std::unique_ptr<int>> taken;
    taken.reserve(Runs::kMaxHeld);
    for (int i = 0; !hosts_done.load(); ++i) {
      if (i % 3 == 0) {
        runs.TurnOffAndTake(taken);
      } else {
        runs.TurnOn();
        runs.TakeAll(taken);
      }
      for (auto& p : taken) worker_got.push_back(*p);
      taken.clear();
      std::this_thread::yield();
    }
    runs.TurnOffAndTake(taken);
    for (auto& p : taken) worker_got.push_back(*p);
  });
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::unique_ptr<int> run[Runs::kRunLength];
        const size_t n = runs.Add(std::make_unique<int>(t * kPerThread + i), run);
        for (size_t k = 0; k < n; ++k) host_got[t].push_back(*run[k]);
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  hosts_done.store(true);
  worker.join();
  EXPECT_EQ(runs.Held(), 0u);
  std::vector<int> seen(static_cast<size_t>(kThreads) * kPerThread, 0);
  for (const auto& got : host_got) {
    for (int v : got) seen[v] += 1;
  }
  for (int v : worker_got) seen[v] += 1;
  size_t wrong = 0;
  for (int s : seen) wrong += s != 1;
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace quorb::sidecar
