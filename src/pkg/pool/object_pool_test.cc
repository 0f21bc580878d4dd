#include "pkg/pool/object_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace quorb::pkg::pool {
namespace {

struct Plain {
  int uses = 0;
};

// Reusable until it has grown past a limit.
struct Growing {
  size_t size = 0;
  bool Reusable() const { return size <= 100; }
};

TEST(ObjectPoolTest, KeepsIdleObjectsUpToTheLimit) {
  ObjectPool<Plain> pool;
  std::unique_ptr<Plain> a = pool.Get();
  Plain* raw = a.get();
  a->uses = 1;
  pool.Put(std::move(a));
  {
    Lease<Plain> lease(pool);
    EXPECT_EQ(&*lease, raw);
    EXPECT_EQ(lease->uses, 1);
  }
  EXPECT_EQ(pool.Get().get(), raw);

  std::vector<std::unique_ptr<Plain>> many;
  for (size_t i = 0; i < ObjectPool<Plain>::kMaxIdle + 10; ++i) many.push_back(pool.Get());
  std::vector<Plain*> kept;
  for (auto& obj : many) kept.push_back(obj.get());
  for (auto& obj : many) pool.Put(std::move(obj));
  // The first kMaxIdle handed back stay idle (the rest are dropped) and
  // come out newest first.
  for (size_t i = 0; i < ObjectPool<Plain>::kMaxIdle; ++i) {
    many[i] = pool.Get();
    EXPECT_EQ(many[i].get(), kept[ObjectPool<Plain>::kMaxIdle - 1 - i]) << i;
  }
}

TEST(ObjectPoolTest, DropsObjectsThatAreNotReusable) {
  ObjectPool<Growing> pool;
  std::unique_ptr<Growing> small = pool.Get();
  Growing* small_raw = small.get();
  small->size = 100;
  std::unique_ptr<Growing> big = pool.Get();
  big->size = 101;
  pool.Put(std::move(big));
  pool.Put(std::move(small));
  EXPECT_EQ(pool.Get().get(), small_raw);
  std::unique_ptr<Growing> fresh = pool.Get();  // the big one was dropped
  EXPECT_EQ(fresh->size, 0u);
  {
    Lease<Growing> lease(pool);
    lease->size = 1000;
  }
  EXPECT_EQ(pool.Get()->size, 0u);
}

// Weighed by the bytes it reports.
struct Sized {
  size_t bytes = 1024;
  size_t RetainedBytes() const { return bytes; }
};

TEST(ObjectPoolTest, SizedObjectsAreKeptByTheirBytes) {
  using Pool = ObjectPool<Sized>;
  Pool pool;
  // A burst many times kMaxIdle (records queued for post-processing hold
  // their objects) comes back whole: the next burst makes nothing anew.
  const size_t burst = Pool::kMaxIdle * 8;
  std::vector<std::unique_ptr<Sized>> out;
  for (size_t i = 0; i < burst; ++i) out.push_back(pool.Get());
  std::set<Sized*> made;
  for (auto& obj : out) made.insert(obj.get());
  for (auto& obj : out) pool.Put(std::move(obj));
  for (auto& obj : out) obj = pool.Get();
  size_t reused = 0;
  for (auto& obj : out) reused += made.count(obj.get());
  EXPECT_EQ(reused, burst);

  // The bytes kept idle are bounded: four quarters of the budget fit, a
  // fifth is dropped, and so is one object larger than the budget.
  auto made_of = [](size_t bytes) {
    auto obj = std::make_unique<Sized>();
    obj->bytes = bytes;
    return obj;
  };
  Pool bounded;
  bounded.Put(made_of(Pool::kMaxIdleBytes + 1));
  EXPECT_EQ(bounded.Get()->bytes, 1024u);
  for (int i = 0; i < 5; ++i) bounded.Put(made_of(Pool::kMaxIdleBytes / 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bounded.Get()->bytes, Pool::kMaxIdleBytes / 4) << i;
  EXPECT_EQ(bounded.Get()->bytes, 1024u);
  // Taking objects out made room again.
  bounded.Put(made_of(Pool::kMaxIdleBytes));
  EXPECT_EQ(bounded.Get()->bytes, Pool::kMaxIdleBytes);
}

// Reusable up to a bound on its bytes, answered from a figure the pool
// has already worked out; counts how often it is weighed.
struct WeighedOnce {
  static constexpr size_t kMaxReusable = 4096;
  size_t bytes = 1024;
  mutable int weighed = 0;
  size_t RetainedBytes() const {
    ++weighed;
    return bytes;
  }
  static bool ReusableAt(size_t retained) { return retained <= kMaxReusable; }
};

TEST(ObjectPoolTest, ObjectsJudgedByTheirBytesAreWeighedOncePerPut) {
  using Pool = ObjectPool<WeighedOnce>;
  static_assert(JudgesReuseByBytes<WeighedOnce>);
  static_assert(!JudgesReuseByBytes<Sized>);
  // At, above and far above the bound: only the first is kept, and each is
  // weighed once for both the reuse and the budget question.
  const struct {
    size_t bytes;
    bool kept;
  } cases[] = {
      {WeighedOnce::kMaxReusable, true},
      {WeighedOnce::kMaxReusable + 1, false},
      {Pool::kMaxIdleBytes + 1, false},
  };
  for (const auto& c : cases) {
    Pool pool;
    auto obj = std::make_unique<WeighedOnce>();
    obj->bytes = c.bytes;
    WeighedOnce* raw = obj.get();
    pool.Put(std::move(obj));
    EXPECT_EQ(pool.IdleCount(), c.kept ? 1u : 0u) << c.bytes;
    if (!c.kept) continue;
    std::unique_ptr<WeighedOnce> back = pool.Get();
    ASSERT_EQ(back.get(), raw);
    EXPECT_EQ(back->weighed, 1) << c.bytes;
  }
}

TEST(ObjectPoolTest, ShedIdleKeepsTheNewestIdleObjectsOfEveryPool) {
  using Pool = ObjectPool<Sized>;
  Pool sized;
  ObjectPool<Plain> plain;
  // A burst comes back: 40 sized and 10 plain objects idle.
  std::vector<std::unique_ptr<Sized>> out;
  for (int i = 0; i < 40; ++i) out.push_back(sized.Get());
  std::vector<Sized*> order;
  for (auto& obj : out) order.push_back(obj.get());
  for (auto& obj : out) sized.Put(std::move(obj));
  std::vector<std::unique_ptr<Plain>> plains;
  for (int i = 0; i < 10; ++i) plains.push_back(plain.Get());
  for (auto& obj : plains) plain.Put(std::move(obj));

  // Other pools of the process may shed too: only this test's are counted.
  EXPECT_GE(ShedIdle(4), 36u + 6u);
  EXPECT_EQ(sized.IdleCount(), 4u);
  EXPECT_EQ(plain.IdleCount(), 4u);
  // The four handed back last stay, newest first; the pool's bytes went
  // down with what it shed, so a full budget fits again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sized.Get().get(), order[39 - i]) << i;
  auto big = std::make_unique<Sized>();
  big->bytes = Pool::kMaxIdleBytes;
  sized.Put(std::move(big));
  EXPECT_EQ(sized.Get()->bytes, Pool::kMaxIdleBytes);

  // A destroyed pool is no longer in the process's set.
  {
    ObjectPool<Plain> gone;
    gone.Put(std::make_unique<Plain>());
  }
  EXPECT_GE(ShedIdle(0), 4u);
  EXPECT_EQ(plain.IdleCount(), 0u);
  EXPECT_EQ(sized.IdleCount(), 0u);
}


// Pools with a hand per thread. Each test has a type of its own (a
// thread's hand serves one pool of a type), and its pool lives for the
// process, as what hands hold goes back to it when their threads end.
struct HandHeld {
  int id = 0;
};

TEST(ObjectPoolHandTest, OneThreadGetsTheNewestFirstAndTakesNoLockForItsOwn) {
  constexpr size_t kHand = 4;
  using Pool = ObjectPool<HandHeld, kHand>;
  static Pool& pool = *new Pool();
  // A thread that takes and gives back on its own keeps it in its hand.
  for (int i = 0; i < 100; ++i) {
    Lease lease(pool);
    lease->id = 1;
  }
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.Get()->id, 1);

  // Handed back past the hand, the oldest go to the pool by halves; the
  // hand and the pool together still give the newest first.
  std::vector<std::unique_ptr<HandHeld>> out;
  for (size_t i = 0; i < 5 * kHand; ++i) out.push_back(pool.Get());
  std::vector<HandHeld*> order;
  for (auto& obj : out) order.push_back(obj.get());
  for (auto& obj : out) pool.Put(std::move(obj));
  EXPECT_GE(pool.IdleCount(), 4 * kHand - kHand / 2);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(pool.Get().get(), order[order.size() - 1 - i]) << i;
  EXPECT_EQ(pool.IdleCount(), 0u);
}

struct GivenBack {
  int id = 0;
};

TEST(ObjectPoolHandTest, WhatAWorkerGivesBackReachesOtherThreads) {
  constexpr size_t kHand = 8;
  using Pool = ObjectPool<GivenBack, kHand>;
  static Pool& pool = *new Pool();
  constexpr size_t kMade = 64;
  std::vector<std::unique_ptr<GivenBack>> out;
  for (size_t i = 0; i < kMade; ++i) out.push_back(pool.Get());
  std::set<GivenBack*> made;
  for (auto& obj : out) made.insert(obj.get());
  // A worker frees what this thread made: its hand takes the last of them
  // back to the pool when it ends.
  std::thread worker([&] {
    for (auto& obj : out) pool.Put(std::move(obj));
    EXPECT_EQ(pool.IdleCount(), kMade - kHand);
  });
  worker.join();
  const size_t idle = pool.IdleCount();
  EXPECT_EQ(idle, kMade);
  std::vector<std::unique_ptr<GivenBack>> again;
  for (size_t i = 0; i < idle; ++i) {
    again.push_back(pool.Get());
    EXPECT_EQ(made.count(again.back().get()), 1u) << i;
  }
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(made.count(pool.Get().get()), 0u);  // none left: a new one
}

struct SizedInHand {
  size_t bytes = 1024;
  int id = 0;
  size_t RetainedBytes() const { return bytes; }
};

TEST(ObjectPoolHandTest, WhatTheHandPutsIntoThePoolKeepsItsBounds) {
  constexpr size_t kHand = 4;
  using Pool = ObjectPool<SizedInHand, kHand>;
  static Pool& pool = *new Pool();
  // Objects of half the pool's budget each, numbered as handed back.
  for (int id = 1; id <= 7; ++id) {
    auto obj = std::make_unique<SizedInHand>();
    obj->bytes = Pool::kMaxIdleBytes / 2;
    obj->id = id;
    pool.Put(std::move(obj));
  }
  // The fifth put moved 1 and 2 into the pool (its whole budget); the
  // seventh found no room for 3 and 4, which were freed.
  EXPECT_EQ(pool.IdleCount(), 2u);
  for (int id : {7, 6, 5, 2, 1}) EXPECT_EQ(pool.Get()->id, id);
  EXPECT_EQ(pool.Get()->id, 0);
}

struct TwoPools {
  int id = 0;
};

// A second pool of a type uses its list on a thread whose hand serves the
// first: neither gets the other's objects.
TEST(ObjectPoolHandTest, AThreadsHandServesOnePoolOfAType) {
  using Pool = ObjectPool<TwoPools, 4>;
  static Pool& first = *new Pool();
  static Pool& second = *new Pool();
  auto a = std::make_unique<TwoPools>();
  a->id = 1;
  first.Put(std::move(a));
  auto b = std::make_unique<TwoPools>();
  b->id = 2;
  second.Put(std::move(b));
  EXPECT_EQ(second.IdleCount(), 1u);
  EXPECT_EQ(second.Get()->id, 2);
  EXPECT_EQ(second.Get()->id, 0);
  EXPECT_EQ(first.Get()->id, 1);
}

}  // namespace
}  // namespace quorb::pkg::pool
