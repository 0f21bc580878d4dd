#include "libs/syncg/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorb::libs::syncg {
namespace {

TEST(SnapshotTest, ReadsTheLatestPublication) {
  Snapshot<std::string> s;
  EXPECT_EQ(s.Read(), nullptr);
  s.Publish(std::make_shared<const std::string>("one"));
  EXPECT_EQ(*s.Read(), "one");
  EXPECT_EQ(*s.Read(), "one");
  s.Publish(std::make_shared<const std::string>("two"));
  EXPECT_EQ(*s.Read(), "two");
  EXPECT_EQ(*s.Load(), "two");
}

TEST(SnapshotTest, AReadOutlivesTheNextPublicationAndTheSnapshot) {
  auto s = std::make_unique<Snapshot<std::string>>(std::make_shared<const std::string>("kept"));
  const std::string* borrowed = s->Read().get();
  std::weak_ptr<const std::string> watch = s->Read();
  s->Publish(std::make_shared<const std::string>("next"));
  EXPECT_EQ(*borrowed, "kept");  // this thread has not read again
  s.reset();
  EXPECT_EQ(*borrowed, "kept");
  EXPECT_FALSE(watch.expired());
}

TEST(SnapshotTest, ManySnapshotsOnOneThreadEachKeepTheirValue) {
  // Many Snapshots read by one thread: values never mix, and a reference
  // read from one stays valid while the thread reads all the others.
  constexpr int kCount = 24;
  std::vector<std::unique_ptr<Snapshot<int>>> cells;
  for (int i = 0; i < kCount; ++i) cells.push_back(std::make_unique<Snapshot<int>>(std::make_shared<const int>(i)));
  for (int round = 0; round < 3; ++round) {
    const int* held = cells[0]->Read().get();
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(*cells[i]->Read(), i + round * 1000) << i;
    for (int i = 0; i < kCount; ++i) cells[i]->Publish(std::make_shared<const int>(i + (round + 1) * 1000));
    for (int i = 1; i < kCount; ++i) ASSERT_EQ(*cells[i]->Read(), i + (round + 1) * 1000) << i;
    EXPECT_EQ(*held, round * 1000);
  }
  // A Snapshot made where a destroyed one was is not served its slot.
  cells[0].reset();
  cells[0] = std::make_unique<Snapshot<int>>(std::make_shared<const int>(-1));
  EXPECT_EQ(*cells[0]->Read(), -1);
}

TEST(SnapshotTest, AThreadLetsGoOfTheValueOfADestroyedSnapshotAtItsNextRead) {
  Snapshot<std::string> other(std::make_shared<const std::string>("other"));
  auto s = std::make_unique<Snapshot<std::string>>(std::make_shared<const std::string>("gone"));
  std::weak_ptr<const std::string> watch = s->Read();
  EXPECT_EQ(*other.Read(), "other");
  s.reset();
  EXPECT_FALSE(watch.expired());  // this thread has not read since
  Snapshot<std::string> third(std::make_shared<const std::string>("third"));
  EXPECT_EQ(*third.Read(), "third");
  EXPECT_TRUE(watch.expired());
}

TEST(SnapshotTest, SnapshotsMadeAndDestroyedOverAndOverLeaveNothingOnALongLivedThread) {
  // As host threads see instances created and disposed one after another:
  // each read of a new Snapshot drops what the thread held of the ones
  // destroyed before, so at most the latest value stays held.
  std::weak_ptr<const int> previous;
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_unique<Snapshot<int>>(std::make_shared<const int>(i));
    ASSERT_EQ(*s->Read(), i);
    ASSERT_TRUE(previous.expired()) << i;
    previous = s->Read();
    s.reset();
    ASSERT_FALSE(previous.expired()) << i;
  }
}

TEST(SnapshotTest, AThreadThatEndsLetsGoOfWhatItRead) {
  Snapshot<std::string> a(std::make_shared<const std::string>("a1"));
  Snapshot<std::string> b(std::make_shared<const std::string>("b1"));
  std::weak_ptr<const std::string> watch_a = a.Load();
  std::weak_ptr<const std::string> watch_b = b.Load();
  std::thread([&] {
    EXPECT_EQ(*a.Read(), "a1");
    EXPECT_EQ(*b.Read(), "b1");
  }).join();
  a.Publish(std::make_shared<const std::string>("a2"));
  b.Publish(std::make_shared<const std::string>("b2"));
  EXPECT_TRUE(watch_a.expired());
  EXPECT_TRUE(watch_b.expired());
}

TEST(SnapshotTest, CopiesOfReadsKeepTheValueAfterTheirThreadsEndAndCountApartPerThread) {
  // As request records do: each thread keeps copies of what it read (and
  // lets them go on other threads). The value is the published one, lives
  // while any copy does, also past its threads and the next publication,
  // and is freed once the last copy goes; a thread's copies count on that
  // thread's owner alone.
  Snapshot<std::string> s(std::make_shared<const std::string>("v1"));
  std::weak_ptr<const std::string> published = s.Load();
  const std::string* address = s.Load().get();
  constexpr int kThreads = 4;
  constexpr int kCopies = 3;
  std::vector<std::vector<std::shared_ptr<const std::string>>> kept(kThreads);
  std::vector<long> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCopies; ++i) kept[t].push_back(s.Read());
      counts[t] = s.Read().use_count();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counts[t], kCopies + 1) << t;  // the copies and the thread's slot
    for (const auto& copy : kept[t]) {
      ASSERT_EQ(copy.get(), address);
      EXPECT_EQ(*copy, "v1");
    }
    // The threads ended: their slots are gone, their copies hold on.
    EXPECT_EQ(kept[t].front().use_count(), kCopies) << t;
  }
  s.Publish(std::make_shared<const std::string>("v2"));
  EXPECT_EQ(*s.Read(), "v2");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(published.expired()) << t;
    kept[t].clear();
  }
  EXPECT_TRUE(published.expired());
}

TEST(SnapshotTest, ReadersRacingPublishersSeeWholeValuesInOrder) {
  // Each value is a pair that is only ever published whole; readers must
  // never see a torn or older value after a newer one.
  struct Pair {
    int a;
    int b;
  };
  Snapshot<Pair> s(std::make_shared<const Pair>(Pair{0, 0}));
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const Pair& p = *s.Read();
        if (p.a != -p.b) torn.fetch_add(1);
        if (p.a < last) backwards.fetch_add(1);
        last = p.a;
      }
    });
  }
  std::thread publisher([&] {
    for (int i = 1; i <= kPublications; ++i) s.Publish(std::make_shared<const Pair>(Pair{i, -i}));
    done.store(true, std::memory_order_release);
  });
  publisher.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(s.Read()->a, kPublications);
}

}  // namespace
}  // namespace quorb::libs::syncg
