#include "libs/syncg/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorb::libs::syncg {
namespace {

static_assert(!std::is_copy_constructible_v<Map<int, int>>);
static_assert(!std::is_copy_assignable_v<Map<int, int>>);

TEST(MapTest, DefaultConstructedIsEmpty) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.LoadX("a"), 0);
  EXPECT_EQ(m.LoadAndDelete("a"), std::nullopt);
  m.Delete("a");
  int calls = 0;
  m.Range([&](const std::string&, int) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(MapTest, StoreDeleteStoreKeepsSecondValue) {
  Map<uint64_t, std::string> m;
  m.Store(7, "first");
  EXPECT_EQ(m.LoadX(7), "first");
  m.Delete(7);
  EXPECT_EQ(m.Load(7), std::nullopt);
  m.Store(7, "second");
  EXPECT_EQ(m.Load(7), "second");
  m.Store(7, "third");
  EXPECT_EQ(m.Load(7), "third");
  EXPECT_EQ(m.Size(), 1u);
}

TEST(MapTest, LoadOrStoreKeepsFirstValue) {
  Map<std::string, int> m;
  EXPECT_EQ(m.LoadOrStore("k", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("k", 2), std::make_pair(1, true));
  EXPECT_EQ(m.Load("k"), 1);
}

TEST(MapTest, LoadAndDeleteReturnsValueOnce) {
  Map<std::string, int> m;
  m.Store("present", 5);
  EXPECT_EQ(m.LoadAndDelete("absent"), std::nullopt);
  EXPECT_EQ(m.Load("present"), 5);
  EXPECT_EQ(m.LoadAndDelete("present"), 5);
  EXPECT_EQ(m.LoadAndDelete("present"), std::nullopt);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(MapTest, ExtractedNodesGoBackUnderAnyKey) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  EXPECT_TRUE(m.Extract("absent").empty());
  auto node = m.Extract("a");
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node.key(), "a");
  EXPECT_EQ(node.mapped(), 1);
  EXPECT_EQ(m.Load("a"), std::nullopt);
  node.key() = "c";
  node.mapped() = 3;
  m.StoreNode(std::move(node));
  EXPECT_EQ(m.Load("c"), 3);
  // A present key takes the node's value.
  auto again = m.Extract("c");
  again.key() = "b";
  again.mapped() = 4;
  m.StoreNode(std::move(again));
  EXPECT_EQ(m.Load("b"), 4);
  EXPECT_EQ(m.Load("c"), std::nullopt);
  EXPECT_EQ(m.Size(), 1u);
}

TEST(MapTest, RangeVisitsEachEntryOnceAndStopsOnFalse) {
  Map<int, int> m;
  for (int i = 0; i < 500; ++i) m.Store(i, i * 10);

  std::vector<int> seen(500, 0);
  m.Range([&](int k, int v) {
    EXPECT_EQ(v, k * 10);
    ++seen[k];
    return true;
  });
  EXPECT_EQ(seen, std::vector<int>(500, 1));

  int calls = 0;
  m.Range([&](int, int) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// The visitor runs without a lock, so it may write to the map; the walk
// still ends after one pass even when the visitor keeps adding keys.
TEST(MapTest, RangeVisitorMayCallTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 200; ++i) m.Store(i, i);

  int calls = 0;
  m.Range([&](int k, int v) {
    ++calls;
    EXPECT_EQ(m.Load(k), v);
    m.Delete(k);
    m.Store(k + 1000, v);  // may land in a shard not yet walked
    return true;
  });
  EXPECT_GE(calls, 200);
  EXPECT_LT(calls, 200 * 2 * static_cast<int>(Map<int, int>::kShardCount));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(m.Load(i), std::nullopt) << i;

  m.Range([&](int k, int) {
    m.LoadAndDelete(k);
    return true;
  });
  EXPECT_EQ(m.Size(), 0u);
}

TEST(MapTest, UpdateInsertsChangesAndDeletes) {
  Map<std::string, int> m;
  auto increment = [](const int* cur) -> std::optional<int> { return cur ? *cur + 1 : 1; };
  auto remove = [](const int*) -> std::optional<int> { return std::nullopt; };

  EXPECT_EQ(m.Update("k", increment), 1);
  EXPECT_EQ(m.Update("k", increment), 2);
  EXPECT_EQ(m.Load("k"), 2);

  EXPECT_EQ(m.Update("k", remove), std::nullopt);
  EXPECT_EQ(m.Load("k"), std::nullopt);
  EXPECT_EQ(m.Update("absent", remove), std::nullopt);
  EXPECT_EQ(m.Size(), 0u);

  m.Store("k", 9);
  EXPECT_THROW(m.Update("k", [](const int*) -> std::optional<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(m.Load("k"), 9);
  // The lock was released by the throw.
  m.Store("k", 10);
  EXPECT_EQ(m.Load("k"), 10);
}

constexpr int kThreads = 8;

template <class F>
void RunThreads(F body) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
}

// Windows of the rate limiter are read-modify-written by many host threads
// at once: no increment may be lost.
TEST(MapStressTest, UpdateCountsAddUp) {
  constexpr int kKeys = 16;
  constexpr int kRounds = 20000;
  Map<int, int64_t> m;
  RunThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      int key = (i + t) % kKeys;
      if (i % 3 == 0) {
        // Keep a concurrent reader and a LoadOrStore of the same keys going.
        m.LoadOrStore(key, 0);
        (void)m.Load(key);
      }
      m.Update(key, [](const int64_t* cur) -> std::optional<int64_t> { return (cur ? *cur : 0) + 1; });
    }
  });
  int64_t sum = 0;
  m.Range([&](int, int64_t v) {
    sum += v;
    return true;
  });
  EXPECT_EQ(sum, int64_t{kThreads} * kRounds);
  EXPECT_EQ(m.Size(), static_cast<size_t>(kKeys));
}

// A value whose count visitors change through an atomic while others
// replace the value whole (copying the count) and read it.
struct Tally {
  std::atomic<int64_t> count{0};
  int64_t replaced = 0;
  Tally() = default;
  Tally(const Tally& other) : count(other.count.load()), replaced(other.replaced) {}
  Tally& operator=(const Tally& other) {
    count.store(other.count.load());
    replaced = other.replaced;
    return *this;
  }
};

// Visits count in side by side under the shared lock; a write of the same
// key (a copy of the value, changed and stored back) must never run beside
// them, or the counts they add meanwhile are lost.
TEST(MapStressTest, VisitsCountInSideBySideAndNoWriteLosesTheirCounts) {
  constexpr int kKeys = 4;
  constexpr int kRounds = 20000;
  Map<int, Tally> m;
  for (int key = 0; key < kKeys; ++key) m.Store(key, Tally());
  std::atomic<int64_t> replaced{0};
  RunThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const int key = (i + t) % kKeys;
      if (t % 4 == 0 && i % 4 == 0) {
        m.Update(key, [](const Tally* cur) -> std::optional<Tally> {
          Tally next = *cur;
          ++next.replaced;
          return next;
        });
        replaced.fetch_add(1);
      } else {
        EXPECT_TRUE(m.Visit(key, [](Tally& v) { v.count.fetch_add(1); }));
      }
    }
  });
  int64_t counted = 0, replacements = 0;
  m.Range([&](int, const Tally& v) {
    counted += v.count.load();
    replacements += v.replaced;
    return true;
  });
  EXPECT_EQ(counted + replacements, int64_t{kThreads} * kRounds);
  EXPECT_EQ(replacements, replaced.load());
  EXPECT_FALSE(m.Visit(kKeys, [](Tally&) { ADD_FAILURE() << "visited an absent key"; }));
}

TEST(MapStressTest, LoadOrStoreHasOneWinnerPerKey) {
  constexpr int kKeys = 5000;
  Map<int, int> m;
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kKeys));
  std::atomic<int> stores{0};
  RunThreads([&](int t) {
    for (int k = 0; k < kKeys; ++k) {
      auto [value, loaded] = m.LoadOrStore(k, t);
      if (!loaded) stores.fetch_add(1);
      got[t][k] = value;
    }
  });
  EXPECT_EQ(stores.load(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    int winner = m.LoadX(k);
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t][k], winner) << "key " << k << " thread " << t;
  }
}

TEST(MapTest, UpdateAndSweepRemovesStaleEntriesStepByStep) {
  // Values are "stamps"; an entry is stale when its stamp is below 100.
  Map<int, int> m;
  for (int k = 0; k < 1000; ++k) m.Store(k, k % 2 == 0 ? 1 : 500);
  auto stale = [](const int&, const int& stamp) { return stamp < 100; };
  auto touch = [](const int* current) -> std::optional<int> { return current ? *current : 500; };
  // Updates of present keys sweep nothing.
  for (int k = 1; k < 1000; k += 2) m.UpdateAndSweep(k, touch, stale, 2);
  EXPECT_EQ(m.Size(), 1000u);
  // One step visits at most the buckets it is given: a single new key
  // removes only a few of the 500 stale entries.
  m.UpdateAndSweep(1000, touch, stale, 2);
  EXPECT_GT(m.Size(), 990u);
  // New keys keep sweeping: every shard's buckets are visited in turn until
  // none of the stale entries is left, and fresh entries stay.
  int next = 1001;
  for (int round = 0; round < 200 && m.Size() > 500 + static_cast<std::size_t>(next - 1000); ++round) {
    for (int i = 0; i < 100; ++i) m.UpdateAndSweep(next++, touch, stale, 2);
  }
  EXPECT_EQ(m.Size(), 500u + static_cast<std::size_t>(next - 1000));
  for (int k = 1; k < 1000; k += 2) ASSERT_EQ(m.Load(k), 500) << k;
  // With no bucket to visit it is a plain Update, even of a stale value.
  EXPECT_EQ(m.UpdateAndSweep(2000, [](const int*) -> std::optional<int> { return 7; }, stale, 0), 7);
  EXPECT_EQ(m.Load(2000), 7);
}

TEST(MapStressTest, LoadAndDeleteHandsEachValueOutOnce) {
  constexpr int kKeys = 5000;
  Map<int, std::shared_ptr<int>> m;
  for (int k = 0; k < kKeys; ++k) m.Store(k, std::make_shared<int>(k));
  std::atomic<int> taken{0};
  std::atomic<int64_t> sum{0};
  RunThreads([&](int) {
    for (int k = 0; k < kKeys; ++k) {
      if (auto v = m.LoadAndDelete(k)) {
        taken.fetch_add(1);
        sum.fetch_add(**v);
      }
    }
  });
  EXPECT_EQ(taken.load(), kKeys);
  EXPECT_EQ(sum.load(), int64_t{kKeys} * (kKeys - 1) / 2);
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace quorb::libs::syncg
