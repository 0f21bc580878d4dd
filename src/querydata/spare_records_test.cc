#include "querydata/spare_records.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/pool/object_pool.h"
#include "querydata/querydatatest/records.h"

namespace quorb::querydata {
namespace {

void DrainSpares() {
  QueryData r;
  while (TakeRecord(r)) r = QueryData();
}

// Rows of every shape the encoders meet give back what fits the bounds,
// and new rows that take it stay new rows: their texts and lists empty,
// with room.
TEST(SpareRecords, NewRowsTakingDroppedRowsStorageStayNewRows) {
  DrainSpares();
  std::vector<QueryData> rows = querydatatest::EdgeRecords();
  for (QueryData& r : querydatatest::BenchBatch(20)) rows.push_back(std::move(r));
  ASSERT_LE(rows.size(), kMaxSpareRecords);
  size_t kept = 0;
  for (QueryData& r : rows) {
    const QueryData before = r;
    const bool fits = RetainedTextBytes(r) <= kMaxSpareRecordBytes;
    EXPECT_EQ(GiveBackRecord(r), fits);
    if (!fits) {
      EXPECT_EQ(r, before);
      continue;
    }
    ++kept;
    // What the worker still reads of a dropped row is left as it was.
    EXPECT_EQ(r.TypeCounts, before.TypeCounts);
    EXPECT_EQ(r.CountTotal, before.CountTotal);
    if (before.QueryInput.size() > std::string().capacity()) {
      EXPECT_TRUE(r.QueryInput.empty());
    }
    EXPECT_TRUE(r.Roles.empty() && r.Tags.empty() && r.Errors.empty() && r.Tikmer.empty());
  }
  EXPECT_GT(kept, 20u);
  EXPECT_EQ(SpareRecordsKept(), kept);
  for (size_t i = 0; i < kept; ++i) {
    QueryData r;
    ASSERT_TRUE(TakeRecord(r)) << i;
    EXPECT_EQ(r, QueryData()) << i;
  }
  QueryData none;
  EXPECT_FALSE(TakeRecord(none));
}

TEST(SpareRecords, TextsWrittenIntoATakenRowReuseItsStorageWithinTheBounds) {
  DrainSpares();
  // A row too large to keep stays with the caller, unchanged.
  QueryData big;
  big.QueryInput.assign(kMaxSpareRecordBytes + 1, 'q');
  const QueryData big_before = big;
  EXPECT_FALSE(GiveBackRecord(big));
  EXPECT_EQ(big, big_before);

  // One at a time or a batch at once, until the store is full; a large row
  // of a batch is passed over. The smallest rows that show the count bound:
  // one text with storage of its own and one list with room.
  std::vector<QueryData> rows(kMaxSpareRecords);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].QueryInput = "{ row" + std::to_string(i) + std::string(16, ' ') + "}";
    rows[i].Tikmer.emplace_back();
  }
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(GiveBackRecord(rows[i])) << i;
  std::vector<QueryData> batch(rows.begin() + 10, rows.end());
  batch.insert(batch.begin() + 3, big);
  const QueryData one_more = querydatatest::BenchBatch(1, 7)[0];
  batch.push_back(one_more);
  EXPECT_EQ(GiveBackRecords(batch), kMaxSpareRecords - 10);
  EXPECT_EQ(batch[3], big_before);
  EXPECT_EQ(batch.back(), one_more);
  EXPECT_EQ(SpareRecordsKept(), kMaxSpareRecords);

  for (size_t i = 0; i < kMaxSpareRecords; ++i) {
    QueryData r;
    ASSERT_TRUE(TakeRecord(r)) << i;
    const char* input = r.QueryInput.data();
    const size_t room = r.QueryInput.capacity();
    ASSERT_GT(room, std::string().capacity()) << i;
    r.QueryInput.assign(room, 'x');
    EXPECT_EQ(r.QueryInput.data(), input) << i;
    EXPECT_GT(r.Tikmer.capacity(), 0u) << i;
  }
  EXPECT_EQ(SpareRecordsKept(), 0u);
}

// The store weighs what it keeps: rows taken out make room again, so
// rounds of a backlog's rows, much more than its byte bound in all, are
// each kept whole; rows beyond the bound are left to their caller, and
// ShedIdle leaves the newest rows it is asked to keep, still weighed.
TEST(SpareRecords, TheByteBoundCountsWhatIsKeptNow) {
  DrainSpares();
  const auto row = [](char c) {
    QueryData r;
    r.QueryInput.assign(kMaxSpareRecordBytes - 512, c);
    return r;
  };
  const size_t per_row = RetainedTextBytes(row('q'));
  const size_t fit = kMaxSpareBytes / per_row;
  ASSERT_LT(fit, kMaxSpareRecords);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < fit; ++i) {
      QueryData r = row('q');
      ASSERT_TRUE(GiveBackRecord(r)) << i;
    }
    QueryData over = row('o');
    EXPECT_FALSE(GiveBackRecord(over));
    EXPECT_EQ(over.QueryInput.size(), kMaxSpareRecordBytes - 512);
    EXPECT_EQ(SpareRecordsKept(), fit);
    DrainSpares();
  }

  struct Case {
    const char* name;
    size_t given;
    size_t keep;
    size_t want_kept;
  };
  const Case cases[] = {
      {"keep none", 10, 0, 0},
      {"keep some", 10, 4, 4},
      {"keep more than there are", 3, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainSpares();
    for (size_t i = 0; i < c.given; ++i) {
      QueryData r = row(static_cast<char>('a' + i));
      ASSERT_TRUE(GiveBackRecord(r));
    }
    pkg::pool::ShedIdle(c.keep);
    EXPECT_EQ(SpareRecordsKept(), c.want_kept);
    // The room of the rows shed is free again.
    for (size_t i = 0; i < fit - c.want_kept; ++i) {
      QueryData r = row('z');
      ASSERT_TRUE(GiveBackRecord(r)) << i;
    }
    QueryData over = row('o');
    EXPECT_FALSE(GiveBackRecord(over));
    DrainSpares();
  }
}

TEST(SpareRecords, ThreadsGiveBackAndTakeAtOnce) {
  DrainSpares();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        std::vector<QueryData> rows = querydatatest::BenchBatch(4, static_cast<uint64_t>(t * 1000 + i));
        GiveBackRecord(rows[0]);
        GiveBackRecords(std::span<QueryData>(rows).subspan(1));
        for (int k = 0; k < 4; ++k) {
          QueryData taken;
          if (TakeRecord(taken)) {
            EXPECT_EQ(taken, QueryData());
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(SpareRecordsKept(), kMaxSpareRecords);
  DrainSpares();
}

}  // namespace
}  // namespace quorb::querydata
