/*
 * Exercises the handle registry from outside: registers instance and request records, changes
 * their entries by taking, answering or disposing, and reads the outcome from lookups, error texts
 * and `shared_ptr` use counts. The registry is one for the whole process and outlives each test,
 * so no test expects a particular handle number, and entry counts are compared with a count taken
 * earlier in the same test. For the same reason the tests dispose of the handles they register.
 * The concurrent tests join their threads before they check the totals.
 */
#include "main/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "sidecar/request_data.h"

namespace quorb::main {
namespace {

TEST(HandlesTest, HandlesRiseByOneAndLookupsNameTheirKind) {
  const uint64_t instance = NewHandle(std::make_unique<Handle>());
  // The record is null, yet the entry exists: LookupRequest below succeeds and hands back a null
  // pointer, whereas TakeRequest would report such an entry as not found.
  const uint64_t request = NewHandle(std::shared_ptr<sidecar::RequestData>());
  EXPECT_GT(instance, 0u);
  EXPECT_GT(request, instance);  // the thread's next handle (its run may end between them)

  EXPECT_TRUE(LookupInstance(instance));
  EXPECT_TRUE(LookupRequest(request));
  // A lookup that misses among its own kind looks among the other, which is how a wrong kind is
  // told from an absent handle. Both entries must still be registered here.
  EXPECT_EQ(LookupInstance(request).error().Text(), "invalid instance handle");
  EXPECT_EQ(LookupRequest(instance).error().Text(), "invalid context handle");

  DisposeHandle(request);
  EXPECT_EQ(LookupRequest(request).error().Text(), "request handle not found");
  DisposeHandle(instance);
  EXPECT_EQ(LookupInstance(instance).error().Text(), "instance handle not found");

  EXPECT_EQ(LookupInstance(0).error().Text(), "instance handle not found");
  const size_t before = RegisteredCount();
  DisposeHandle(0);
  // The first disposal left the key in the instance index with a null record. The second one meets
  // that null and returns before lowering the live count, so the count does not drop twice.
  DisposeHandle(instance);  // already gone
  EXPECT_EQ(RegisteredCount(), before);
}

TEST(HandlesTest, AnAnsweredHandleKeepsItsEntryButNotTheRecord) {
  auto record = std::make_shared<sidecar::RequestData>();
  const uint64_t handle = NewHandle(record);
  // One reference is the test's, the other the entry's: NewHandle takes the pointer by value and
  // moves it onward, so no third one remains.
  EXPECT_EQ(record.use_count(), 2);
  MarkAnswered(handle);
  // The record is only ours now; the entry still names an answered request.
  EXPECT_EQ(record.use_count(), 1);
  // The entry now points to the one record that stands for every answered request. Its flag is set
  // from the start; MarkAnswered does not touch the flag of `record` itself.
  auto answered = LookupRequest(handle);
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->get(), record.get());
  EXPECT_TRUE((*answered)->responseTaken.load());
  EXPECT_EQ(LookupInstance(handle).error().Text(), "invalid instance handle");
  DisposeHandle(handle);
  EXPECT_EQ(LookupRequest(handle).error().Text(), "request handle not found");
  // A handle without an entry gets none.
  MarkAnswered(handle);
  EXPECT_EQ(LookupRequest(handle).error().Text(), "request handle not found");
}

// Taking a handle's record for its response, against the state its entry
// is in.
TEST(HandlesTest, TakeRequestGivesTheRecordOnce) {
  const uint64_t instance = NewHandle(std::make_unique<Handle>());
  struct Case {
    const char* name;
    // Brings an entry for the given record into the state under test and returns the handle that
    // TakeRequest is then called with.
    std::function<uint64_t(const std::shared_ptr<sidecar::RequestData>&)> make;
    const char* error;  // null: the record is taken
  };
  const Case cases[] = {
      {"fresh", [](const auto& r) { return NewHandle(r); }, nullptr},
      {"taken before",
       [](const auto& r) {
         const uint64_t h = NewHandle(r);
         // The result is a temporary, so the taken reference is gone at the end of this statement;
         // the entry already holds the answered record, whose flag refuses the next take.
         EXPECT_TRUE(TakeRequest(h));
         return h;
       },
       "request handle already answered"},
      {"marked answered",
       [](const auto& r) {
         const uint64_t h = NewHandle(r);
         MarkAnswered(h);
         return h;
       },
       "request handle already answered"},
      {"record taken by another path",
       [](const auto& r) {
         // The flag is set before registration, so the entry still holds the real record. The
         // refusal comes from that record's own flag, not from an exchanged entry.
         r->responseTaken.store(true);
         return NewHandle(r);
       },
       "request handle already answered"},
      {"disposed",
       [](const auto& r) {
         const uint64_t h = NewHandle(r);
         DisposeHandle(h);
         return h;
       },
       "request handle not found"},
      {"no record", [](const auto&) { return NewHandle(std::shared_ptr<sidecar::RequestData>()); },
       "request handle not found"},
      {"an instance", [instance](const auto&) { return instance; }, "invalid context handle"},
      {"zero", [](const auto&) { return uint64_t{0}; }, "request handle not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<sidecar::RequestData>();
    const uint64_t h = c.make(record);
    auto taken = TakeRequest(h);
    if (c.error == nullptr) {
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->get(), record.get());
      EXPECT_TRUE(record->responseTaken.load());
      // Lets go of the reference that came out of the entry; otherwise the count below would be 2.
      taken->reset();
      // The entry stays, answered, and holds the record no more.
      EXPECT_EQ(record.use_count(), 1);
      ASSERT_TRUE(LookupRequest(h));
      EXPECT_TRUE((*LookupRequest(h))->responseTaken.load());
      EXPECT_EQ(TakeRequest(h).error().Text(), "request handle already answered");
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().Text(), c.error);
    }
    // The instance handle is shared by the whole table and must outlive the loop. The other
    // handles belong to one case, and disposing of zero or of an already disposed handle does
    // nothing.
    if (h != instance) DisposeHandle(h);
  }
  DisposeHandle(instance);
}

// TakeRequest sets the flag and exchanges the entry's record under the entry's lock, so one of the
// four threads gets the record and the other three find a flag already set. A take with any other
// outcome is counted in neither total and makes one of them fall short.
TEST(HandlesTest, ConcurrentTakesGiveTheRecordToOne) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    auto record = std::make_shared<sidecar::RequestData>();
    const uint64_t h = NewHandle(record);
    std::atomic<int> winners{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto taken = TakeRequest(h);
        if (taken && taken->get() == record.get()) {
          winners.fetch_add(1);
        } else if (!taken && taken.error().Text() == "request handle already answered") {
          refused.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    DisposeHandle(h);
  }
}

// Disposing of a request handle releases its record at once, though the
// entry's storage is kept for the thread's next handle.
TEST(HandlesTest, DisposedEntriesKeepNoRecordWhenReused) {
  std::vector<std::shared_ptr<sidecar::RequestData>> records;
  std::vector<uint64_t> handles;
  // Twenty handles do not fit into one run of 16, so the batch crosses at least one run boundary.
  for (int i = 0; i < 20; ++i) {
    records.push_back(std::make_shared<sidecar::RequestData>());
    handles.push_back(NewHandle(records.back()));
  }
  for (uint64_t h : handles) DisposeHandle(h);
  for (const auto& record : records) EXPECT_EQ(record.use_count(), 1);
  for (int i = 0; i < 20; ++i) {
    auto record = std::make_shared<sidecar::RequestData>();
    const uint64_t h = NewHandle(record);
    // A thread's handles only rise, so a new handle can never equal one of the disposed ones, and
    // the lookups of the old handles below must keep failing.
    EXPECT_GT(h, handles.back());
    {
      // The inner block ends the life of `found`, whose reference would otherwise still count when
      // `use_count` is checked after the disposal.
      auto found = LookupRequest(h);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->get(), record.get());
    }
    for (uint64_t old : handles) EXPECT_EQ(LookupRequest(old).error().Text(), "request handle not found");
    DisposeHandle(h);
    EXPECT_EQ(record.use_count(), 1);
  }
}

// More request handles open at once than the table has slots of its own
// (some entries then live in its shards), each taken, marked answered or
// only looked up, on several threads at once: every entry answers as one
// alone would, and disposing of them all lets go of every record.
TEST(HandlesTest, ManyOpenHandlesAnswerAsOneAloneWould) {
  constexpr int kThreads = 4;
  // Makes 4 * 2500 = 10000 open handles against 1024 slots of one entry each, so at least 8976
  // entries live in the shards.
  constexpr int kPerThread = 2500;
  const size_t before = RegisteredCount();
  std::vector<std::shared_ptr<sidecar::RequestData>> records(kThreads * kPerThread);
  std::vector<uint64_t> handles(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    records[i] = std::make_shared<sidecar::RequestData>();
    handles[i] = NewHandle(records[i]);
  }
  EXPECT_EQ(RegisteredCount(), before + records.size());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t handles the indexes t, t + 4, t + 8 and so on, so no two threads touch the same
      // handle. As 4 and 3 share no factor, each thread meets all three remainders of `i % 3`.
      for (size_t i = static_cast<size_t>(t); i < records.size(); i += kThreads) {
        const uint64_t h = handles[i];
        auto found = LookupRequest(h);
        if (!found || found->get() != records[i].get()) ++wrong;
        if (i % 3 == 0) {
          auto taken = TakeRequest(h);
          if (!taken || taken->get() != records[i].get()) ++wrong;
        } else if (i % 3 == 1) {
          MarkAnswered(h);
        } else {
          // A handle that was only looked up still holds its record, so the checks for answered
          // handles do not apply. Its use count stays at 2 until the disposal.
          continue;
        }
        if (TakeRequest(h).error().Text() != "request handle already answered") ++wrong;
        if (!LookupRequest(h) || !(*LookupRequest(h))->responseTaken.load()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    // Taken or answered records are held by the test alone.
    EXPECT_EQ(records[i].use_count(), i % 3 == 2 ? 2 : 1) << i;
  }
  for (uint64_t h : handles) DisposeHandle(h);
  EXPECT_EQ(RegisteredCount(), before);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].use_count(), 1) << i;
    EXPECT_EQ(LookupRequest(handles[i]).error().Text(), "request handle not found");
  }
}

TEST(HandlesTest, ConcurrentRegistrationsGetDistinctHandles) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, and the outer one has its full size beforehand,
    // so the threads need no lock.
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t h = NewHandle(std::shared_ptr<sidecar::RequestData>());
        got[t].push_back(h);
        if (i % 2 == 0) DisposeHandle(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal handles would be neighbours, so finding no equal pair proves that all are
  // distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  size_t alive = 0;
  for (uint64_t h : all) alive += LookupRequest(h) ? 1 : 0;
  // Each thread disposed of its even rounds, 1000 of 2000, which leaves 8 * 1000 = 8000 entries.
  // They hold null records but still count as found.
  EXPECT_EQ(alive, static_cast<size_t>(kThreads * kPerThread / 2));
  for (uint64_t h : all) DisposeHandle(h);
}

// Each thread takes its handles in runs of consecutive handles: however
// the threads interleave, a thread's handles rise, break their run at most
// once per 16 handles, and no two threads get one handle.
TEST(HandlesTest, AThreadsHandlesRiseInRuns) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4000;
  // Must equal the constant of the same name in handles.cc, which that file keeps to itself.
  constexpr int kRun = 16;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, &ready, t] {
      // All at once: the threads' registrations interleave.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t h = NewHandle(std::shared_ptr<sidecar::RequestData>());
        got[t].push_back(h);
        DisposeHandle(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& mine : got) {
    ASSERT_EQ(mine.size(), static_cast<size_t>(kPerThread));
    int breaks = 0;
    for (size_t i = 1; i < mine.size(); ++i) {
      ASSERT_GT(mine[i], mine[i - 1]) << i;
      // Adds 1 when the handle does not directly follow the one before. Two runs that happen to be
      // adjacent add nothing.
      breaks += mine[i] != mine[i - 1] + 1;
    }
    // A new thread starts without a run, so 4000 handles use exactly 250 runs with at most 249
    // breaks between them, within the limit of 250.
    EXPECT_LE(breaks, kPerThread / kRun);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), 0u);
}

// The first index has 64 slots and doubles when an insert would fill more than half of it: the
// 33rd key brings 128 slots. The reader takes no lock and may still be probing a superseded index,
// which works because those are never freed.
TEST(HandlesTest, InstanceIndexGrowsWhileReadersProbeIt) {
  // A reader keeps finding one instance while many more are registered and
  // disposed of, which makes the index grow several times.
  const uint64_t anchor = NewHandle(std::make_unique<Handle>());
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!LookupInstance(anchor)) misses.fetch_add(1);
    }
  });
  std::vector<uint64_t> made;
  for (int i = 0; i < 1000; ++i) made.push_back(NewHandle(std::make_unique<Handle>()));
  // Disposed instances leave their keys behind as tombstones, which still count as used slots
  // until a growth copies only the live entries.
  for (size_t i = 0; i < made.size(); i += 2) DisposeHandle(made[i]);
  for (int i = 0; i < 1000; ++i) made.push_back(NewHandle(std::make_unique<Handle>()));
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  for (size_t i = 0; i < made.size(); ++i) {
    // Only even positions of the first batch were disposed of; the second batch starts at position
    // 1000 and is whole.
    const bool disposed = i < 1000 && i % 2 == 0;
    EXPECT_EQ(static_cast<bool>(LookupInstance(made[i])), !disposed) << i;
  }
  for (uint64_t h : made) DisposeHandle(h);
  DisposeHandle(anchor);
}

}  // namespace
}  // namespace quorb::main
