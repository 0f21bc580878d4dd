#include "libs/base/mapped_allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libs/context/context.h"
#include "libs/workerspool/chan.h"
#include "sidecar/pipeline/pipeline.h"
#include "testutil/malloc_threshold.h"

namespace quorb::sidecar::pipeline {
namespace {

using libs::base::kMappedFromBytes;

QueryData NumberedRecord(int i) {
  QueryData r;
  r.TraceID = "trace-" + std::to_string(i);
  return r;
}

TEST(MappedAllocatorTest, ListsKeepTheirRecordsAcrossGrowthCopiesAndMoves) {
  // Around the bound: the storage changes between operator new and a
  // mapping as the list grows, and a copy or move takes it along.
  const size_t bound = kMappedFromBytes / sizeof(QueryData);
  for (const size_t n : {size_t{1}, bound - 1, bound, bound + 1, kMaxBatchReserve}) {
    SCOPED_TRACE(n);
    Batch list;
    for (size_t i = 0; i < n; ++i) list.push_back(NumberedRecord(static_cast<int>(i)));
    Batch copy = list;
    Batch moved = std::move(list);
    ASSERT_EQ(copy.size(), n);
    ASSERT_EQ(moved.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(copy[i].TraceID, "trace-" + std::to_string(i));
      ASSERT_EQ(moved[i].TraceID, copy[i].TraceID);
    }
    copy.clear();
    copy.shrink_to_fit();
    moved.resize(n / 2);
    EXPECT_EQ(moved.size(), n / 2);
  }
}

TEST(MappedAllocatorTest, QueueRingKeepsOrderWhileItGrowsToItsBound) {
  libs::workerspool::Chan<QueryData, MappedAllocator<QueryData>> queue(kQueueSize);
  const auto ctx = libs::context::Background();
  auto sent = [](int from, int to) {
    Batch records;
    for (int i = from; i < to; ++i) records.push_back(NumberedRecord(i));
    return records;
  };
  std::vector<std::string> out;
  auto take = [&](size_t n) {
    std::vector<QueryData> taken;
    for (size_t got; n > 0 && (got = queue.TryRecv(std::min<size_t>(n, 100), taken)) > 0; taken.clear()) {
      for (const QueryData& r : taken) out.push_back(r.TraceID);
      n -= got;
    }
  };
  // Half in, a fifth out (the ring wraps), then the rest in.
  Batch first = sent(0, 2500);
  size_t put = 0;
  ASSERT_TRUE(queue.SendAll(*ctx, first, put));
  take(1000);
  Batch rest = sent(2500, static_cast<int>(kQueueSize));
  ASSERT_TRUE(queue.SendAll(*ctx, rest, put));
  take(kQueueSize);
  ASSERT_EQ(out.size(), kQueueSize);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], "trace-" + std::to_string(i));
}

#if QUORB_GLIBC_MALLOC
using testutil::MallocHeld;
using testutil::MallocMapsBlockOf;

// The first probe; each later one doubles. All stay below the lists'
// blocks in the cases (4.5 MiB and more), which would raise the threshold
// above the next probe if malloc had made them.
constexpr size_t kProbe = testutil::kFirstThresholdProbe;

// A large list freed must not change how the host's malloc behaves for
// every later block: freeing a block it had mapped raises glibc's mmap
// threshold to that block's size (and its threshold for returning the
// free top of an arena to twice that). The lists' large blocks are not
// malloc's, so the threshold stays where it was.
void CheckThresholdsInThisProcess() {
  const struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"a batch list reserved for its bound",
       [] {
         Batch list;
         const size_t held = MallocHeld();
         list.reserve(kMaxBatchReserve);
         EXPECT_LT(MallocHeld(), held + kMappedFromBytes) << "the list's block came from malloc";
         for (int i = 0; i < 100; ++i) list.push_back(NumberedRecord(i));
       }},
      {"a batch list grown one record at a time",
       [] {
         Batch list;
         for (int i = 0; i < static_cast<int>(kMaxBatchReserve); ++i) list.push_back(NumberedRecord(i));
       }},
      {"the queue's ring grown to its bound and emptied",
       [] {
         libs::workerspool::Chan<QueryData, MappedAllocator<QueryData>> queue(kQueueSize);
         Batch records(kQueueSize);  // not a list of malloc's own
         size_t put = 0;
         ASSERT_TRUE(queue.SendAll(*libs::context::Background(), records, put));
         std::vector<QueryData> taken;  // a few at a time, as the batching loop takes them
         size_t n = 0;
         for (size_t got; (got = queue.TryRecv(100, taken)) > 0; taken.clear()) n += got;
         EXPECT_EQ(n, kQueueSize);
       }},
  };
  size_t probe = kProbe;
  // A process that has freed no large block yet: malloc maps the probe.
  if (!MallocMapsBlockOf(probe)) {
    std::fprintf(stderr, "malloc does not map a block of %zu bytes at the start\n", probe);
    std::_Exit(1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    probe *= 2;
    EXPECT_TRUE(MallocMapsBlockOf(probe));
    // The failures above are not seen by the parent: say which case failed.
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "failed: %s\n", c.name);
      std::_Exit(1);
    }
  }
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(MappedAllocatorTest, LargeListsFreedLeaveMallocsThresholdsAsTheyWere) {
  // In a process of its own (the test program started again for this test
  // alone): an earlier test in this one may have raised the threshold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckThresholdsInThisProcess(), ::testing::ExitedWithCode(0), "");
}
#endif  // QUORB_GLIBC_MALLOC

}  // namespace
}  // namespace quorb::sidecar::pipeline
