#include "sidecar/finished_records.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/pool/object_pool.h"
#include "querydata/spare_maps.h"
#include "querydata/spare_records.h"
#include "testutil/malloc_threshold.h"

namespace quorb::sidecar {
namespace {

struct Made {
  std::vector<FinishedRecord> records;
  std::vector<std::weak_ptr<RequestData>> watch;
  size_t Alive() const {
    size_t n = 0;
    for (const auto& w : watch) n += !w.expired();
    return n;
  }
};

Made MakeRecords(size_t n) {
  Made m;
  for (size_t i = 0; i < n; ++i) {
    auto rd = std::make_shared<RequestData>();
    m.watch.push_back(rd);
    m.records.push_back(FinishedRecord{std::move(rd), false});
  }
  return m;
}

// What is parked stays within its bound, the rest is left to the caller,
// and records are freed a few at a time or all at once, each exactly once.
TEST(FinishedRecordsTest, ParksWithinItsBoundAndFreesWhatItIsAskedTo) {
  constexpr size_t kMax = FinishedRecords::kMaxParked;
  struct Case {
    const char* name;
    size_t parked_before;  // records parked by an earlier call
    size_t offered;
    size_t want_left;  // left to the caller
  };
  const Case cases[] = {
      {"nothing offered", 0, 0, 0},
      {"room for all", 0, 16, 0},
      {"exactly full", kMax - 16, 16, 0},
      {"partly full", kMax - 5, 16, 11},
      {"already full", kMax, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedRecords parked;
    Made before = MakeRecords(c.parked_before);
    parked.Park(before.records);
    ASSERT_TRUE(before.records.empty());
    Made offered = MakeRecords(c.offered);
    parked.Park(offered.records);
    EXPECT_EQ(offered.records.size(), c.want_left);
    EXPECT_EQ(parked.Parked(), c.parked_before + c.offered - c.want_left);
    // The ones left are the first offered, untouched.
    for (size_t i = 0; i < offered.records.size(); ++i) {
      EXPECT_EQ(offered.records[i].rd, offered.watch[i].lock());
    }
    offered.records.clear();
    const size_t total = parked.Parked();
    EXPECT_EQ(before.Alive() + offered.Alive(), total);

    parked.FreeSome(2);
    EXPECT_EQ(parked.Parked(), total - std::min<size_t>(total, 2));
    parked.FreeSome(100);  // at most kMaxFreedAtOnce
    EXPECT_EQ(parked.Parked(), total - std::min(total, 2 + FinishedRecords::kMaxFreedAtOnce));
    EXPECT_EQ(before.Alive() + offered.Alive(), parked.Parked());
    parked.FreeAll();
    EXPECT_EQ(parked.Parked(), 0u);
    EXPECT_EQ(before.Alive() + offered.Alive(), 0u);
  }
}

// A worker parks what it finished only while a backlog waits behind its
// batch; otherwise, and beyond the room parking has, it frees the records
// itself. Each is freed exactly once either way.
TEST(FinishedRecordsTest, AWorkerParksOnlyDuringABacklog) {
  constexpr size_t kFrom = FinishedRecords::kParkFromWaiting;
  constexpr size_t kMax = FinishedRecords::kMaxParked;
  constexpr size_t kBatch = 16;
  struct Case {
    const char* name;
    size_t parked_before;  // records parked by an earlier batch
    size_t waiting;        // records queued behind the batch
    size_t want_parked;    // of the batch
  };
  const Case cases[] = {
      {"queue empty", 0, 0, 0},
      {"one record waits", 0, 1, 0},
      {"a batch waits", 0, kBatch, 0},
      {"just short of a backlog", 0, kFrom - 1, 0},
      {"a backlog", 0, kFrom, kBatch},
      {"a long backlog", 0, 100 * kFrom, kBatch},
      {"a backlog, parking nearly full", kMax - 5, kFrom, 5},
      {"a backlog, parking full", kMax, kFrom, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedRecords parked;
    Made before = MakeRecords(c.parked_before);
    parked.Park(before.records);
    Made batch = MakeRecords(kBatch);
    parked.ParkOrRetire(batch.records, c.waiting);
    EXPECT_TRUE(batch.records.empty());
    EXPECT_EQ(batch.Alive(), c.want_parked);
    EXPECT_EQ(parked.Parked(), c.parked_before + c.want_parked);
    EXPECT_EQ(before.Alive(), c.parked_before);
    parked.FreeAll();
    EXPECT_EQ(batch.Alive() + before.Alive(), 0u);
  }
}

// Records left parked are freed with the store.
TEST(FinishedRecordsTest, TheStoreFreesWhatIsStillParked) {
  Made m = MakeRecords(10);
  {
    FinishedRecords parked;
    parked.Park(m.records);
    EXPECT_EQ(m.Alive(), 10u);
  }
  EXPECT_EQ(m.Alive(), 0u);
}

// A worker parks outside any guard, so parking must never need memory (a
// failed allocation there would end the worker and the host with it): the
// room for every record that may be parked is there from the start and
// stays after the store was emptied, whichever way.
TEST(FinishedRecordsTest, ParkingTakesNoMemory) {
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  constexpr auto kRoom = static_cast<int64_t>(FinishedRecords::kMaxParked * sizeof(FinishedRecord));
  struct Case {
    const char* name;
    size_t parked_before;  // then freed
    void (*empty)(FinishedRecords&);
  };
  const Case cases[] = {
      {"new store", 0, [](FinishedRecords&) {}},
      {"emptied by FreeAll", FinishedRecords::kMaxParked, [](FinishedRecords& f) { f.FreeAll(); }},
      {"emptied by FreeSome", 16,
       [](FinishedRecords& f) {
         while (f.Parked() > 0) f.FreeSome(FinishedRecords::kMaxFreedAtOnce);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedRecords parked;
    Made first = MakeRecords(c.parked_before);
    parked.Park(first.records);
    c.empty(parked);
    ASSERT_EQ(first.Alive(), 0u);
    ASSERT_EQ(parked.Parked(), 0u);
    Made m = MakeRecords(FinishedRecords::kMaxParked);
    const int64_t before = in_use();
    parked.Park(m.records);
    EXPECT_LT(in_use() - before, kRoom);
    EXPECT_EQ(parked.Parked(), FinishedRecords::kMaxParked);
    EXPECT_TRUE(m.records.empty());
  }
}

// Retiring a record gives back the kept body's buffer, and a dropped row's
// texts; an admitted row's record keeps no texts to give (they went to the
// writer), and a record still held elsewhere is only let go of.
TEST(FinishedRecordsTest, RetiringGivesBackTheBodyAndADroppedRowsTexts) {
  const size_t unpooled = std::string().capacity();
  const auto drain_bodies = [unpooled] {
    for (int i = 0; i < 10000 && TakeBodyBuffer().capacity() > unpooled; ++i) {
    }
  };
  const auto drain_rows = [] {
    querydata::QueryData r;
    while (querydata::TakeRecord(r)) r = querydata::QueryData();
  };
  const std::string long_text(200, 'q');
  struct Case {
    const char* name;
    bool dropped;
    bool body;
    bool held_elsewhere;
  };
  const Case cases[] = {
      {"dropped with body", true, true, false},
      {"dropped without body", true, false, false},
      {"admitted with body", false, true, false},
      {"admitted without body", false, false, false},
      {"dropped, held elsewhere", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain_bodies();
    drain_rows();
    auto rd = std::make_shared<RequestData>();
    rd->QueryData.QueryInput = long_text;
    if (c.body) {
      std::string body = TakeBodyBuffer();
      body.assign(1000, 'b');
      rd->originalResponseBody = std::move(body);
    }
    std::shared_ptr<RequestData> other = c.held_elsewhere ? rd : nullptr;
    std::weak_ptr<RequestData> watch = rd;
    FinishedRecord f{std::move(rd), c.dropped};
    Retire(f);
    EXPECT_EQ(f.rd, nullptr);
    EXPECT_EQ(watch.expired(), !c.held_elsewhere);
    EXPECT_EQ(TakeBodyBuffer().capacity() >= 1000, c.body);
    EXPECT_EQ(querydata::SpareRecordsKept(), c.dropped ? 1u : 0u);
    if (other != nullptr) {
      // The record's row has given its texts away; its body is gone.
      EXPECT_TRUE(other->QueryData.QueryInput.empty());
      EXPECT_FALSE(other->originalResponseBody.has_value());
    }
    querydata::QueryData next;
    EXPECT_EQ(querydata::TakeRecord(next), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(next, querydata::QueryData());
      EXPECT_GE(next.QueryInput.capacity(), long_text.size());
    }
  }
}

// Records retired together give back what each would retired alone: every
// kept body's buffer, and the texts of every dropped row (also one held
// elsewhere), over batches longer than one lock's worth; each record is
// let go of.
TEST(FinishedRecordsTest, RetiringSeveralAtOnceGivesBackWhatEachWould) {
  const size_t unpooled = std::string().capacity();
  const auto take_bodies = [unpooled] {
    size_t n = 0;
    while (TakeBodyBuffer().capacity() > unpooled) ++n;
    return n;
  };
  const auto take_rows = [] {
    size_t n = 0;
    for (querydata::QueryData r; querydata::TakeRecord(r); r = querydata::QueryData()) {
      EXPECT_EQ(r, querydata::QueryData());
      ++n;
    }
    return n;
  };
  struct Kind {
    bool dropped;
    std::optional<size_t> body;
    bool held_elsewhere;
  };
  // A body too large to keep and a row too large to keep are freed with
  // their records.
  const Kind kinds[] = {
      {true, 1000, false},  {true, std::nullopt, false},     {false, 1000, false},
      {false, std::nullopt, false}, {true, 1000, true}, {true, 100 * 1024, false},
  };
  for (size_t count : {size_t{0}, size_t{5}, size_t{16}, size_t{37}}) {
    SCOPED_TRACE(count);
    take_bodies();
    take_rows();
    std::vector<FinishedRecord> records;
    std::vector<std::weak_ptr<RequestData>> watch;
    // Records held elsewhere, with whether their row's texts go back.
    std::vector<std::pair<std::shared_ptr<RequestData>, bool>> elsewhere;
    size_t want_bodies = 0;
    size_t want_rows = 0;
    for (size_t i = 0; i < count; ++i) {
      const Kind& k = kinds[i % std::size(kinds)];
      auto rd = std::make_shared<RequestData>();
      rd->QueryData.QueryInput.assign(i % 7 == 6 ? 2 * querydata::kMaxSpareRecordBytes : 200, 'q');
      if (k.body) {
        std::string body = TakeBodyBuffer();
        body.assign(*k.body, 'b');
        rd->originalResponseBody = std::move(body);
      }
      const bool row_kept = k.dropped && i % 7 != 6;
      want_bodies += k.body == 1000u;
      want_rows += row_kept;
      if (k.held_elsewhere) elsewhere.emplace_back(rd, row_kept);
      watch.push_back(rd);
      records.push_back(FinishedRecord{std::move(rd), k.dropped});
      if (i % 11 == 10) records.push_back(FinishedRecord{});  // nothing to retire
    }
    RetireAll(records);
    for (const FinishedRecord& f : records) {
      EXPECT_EQ(f.rd, nullptr);
      EXPECT_FALSE(f.dropped);
    }
    size_t alive = 0;
    for (const auto& w : watch) alive += !w.expired();
    EXPECT_EQ(alive, elsewhere.size());
    for (const auto& [rd, row_kept] : elsewhere) {
      EXPECT_EQ(rd->QueryData.QueryInput.empty(), row_kept);
      EXPECT_FALSE(rd->originalResponseBody.has_value());
    }
    EXPECT_EQ(querydata::SpareRecordsKept(), want_rows);
    EXPECT_EQ(take_bodies(), want_bodies);
    EXPECT_EQ(take_rows(), want_rows);
  }
}

// A record freed without being retired (a consumer of the queue that only
// drops what it takes) gives its body's buffer and its unwritten row's
// texts back as well, for the next response and row to fill; storage too
// large to keep is freed with it.
TEST(FinishedRecordsTest, ARecordFreedWithoutRetiringGivesBackItsBodyAndRowTexts) {
  const size_t unpooled = std::string().capacity();
  struct Case {
    const char* name;
    std::optional<size_t> body;
    size_t row_text;
    bool body_kept;
    bool row_kept;
  };
  const Case cases[] = {
      {"neither", std::nullopt, 0, false, false},
      {"a body", 1000, 0, true, false},
      {"row texts", std::nullopt, 200, false, true},
      {"both", 1000, 200, true, true},
      {"a body too large to keep", 100 * 1024, 200, false, true},
      {"row texts too large to keep", 1000, 2 * querydata::kMaxSpareRecordBytes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10000 && TakeBodyBuffer().capacity() > unpooled; ++i) {
    }
    for (querydata::QueryData r; querydata::TakeRecord(r);) r = querydata::QueryData();
    {
      auto rd = std::make_shared<RequestData>();
      if (c.body) {
        std::string body = TakeBodyBuffer();
        body.assign(*c.body, 'b');
        rd->originalResponseBody = std::move(body);
      }
      if (c.row_text > 0) rd->QueryData.QueryInput.assign(c.row_text, 'q');
    }
    EXPECT_EQ(TakeBodyBuffer().capacity() > unpooled, c.body_kept);
    EXPECT_EQ(querydata::SpareRecordsKept(), c.row_kept ? 1u : 0u);
  }
}

// The bodies of a backlog come back together and are kept within the
// pool's bounds (a count, and bytes in all), until ShedIdle frees all but
// the newest it is told to keep.
TEST(FinishedRecordsTest, ABacklogsBodyBuffersAreKeptWithinTheBounds) {
  const size_t unpooled = std::string().capacity();
  const auto take_all = [unpooled] {
    size_t n = 0;
    while (TakeBodyBuffer().capacity() > unpooled) ++n;
    return n;
  };
  struct Case {
    const char* name;
    size_t bytes;  // of each buffer
    size_t given;
    std::optional<size_t> shed_to;
    size_t want_kept;
  };
  const Case cases[] = {
      {"a backlog of short bodies", 1000, 5000, std::nullopt, 5000},
      {"more than the count bound", 100, 9000, std::nullopt, 8192},
      {"more than the byte bound", 60 * 1024, 300, std::nullopt, (size_t{16} << 20) / (60 * 1024)},
      {"shed after the backlog", 1000, 5000, 0, 0},
      {"shed to a few", 1000, 5000, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_all();
    for (size_t i = 0; i < c.given; ++i) {
      std::string b;
      b.reserve(c.bytes);
      GiveBackBodyBuffer(std::move(b));
    }
    if (c.shed_to) pkg::pool::ShedIdle(*c.shed_to);
    EXPECT_EQ(take_all(), c.want_kept);
  }
}

#if QUORB_GLIBC_MALLOC
// The stores of what records give back (rows' texts, rows' count maps,
// body buffers) hold thousands of entries after a backlog and are freed
// once it has ended; neither their growth nor their freeing may raise
// malloc's mmap threshold for the host process (each arena would then keep
// twice that in free pages at its top). Run in a process of its own.
TEST(FinishedRecordsDeathTest, ABacklogsStoresLeaveMallocsThresholdAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        if (!testutil::MallocMapsBlockOf(testutil::kFirstThresholdProbe)) std::_Exit(1);
        constexpr size_t kBacklog = 5000;
        for (size_t i = 0; i < kBacklog; ++i) {
          std::string body;
          body.reserve(1000);
          GiveBackBodyBuffer(std::move(body));
          querydata::QueryData row;
          row.QueryInput.assign(100, 'q');
          row.TypeCounts.emplace("Query", 1);
          querydata::GiveBackRecord(row);
          querydata::GiveBackCountMaps(std::span<querydata::QueryData>(&row, 1));
        }
        if (querydata::SpareRecordsKept() != kBacklog) std::_Exit(2);
        pkg::pool::ShedIdle(0);
        if (querydata::SpareRecordsKept() != 0) std::_Exit(3);
        // Probed on a thread of its own: its new arena has no free block
        // that the blocks freed above left in this thread's.
        bool mapped = false;
        std::thread([&mapped] { mapped = testutil::MallocMapsBlockOf(2 * testutil::kFirstThresholdProbe); }).join();
        std::_Exit(mapped ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif  // QUORB_GLIBC_MALLOC

// A new record takes the storage of a record freed before, on whichever
// thread it was freed, and a dropped row's texts, and is a new record all
// the same: nothing of the earlier request shows in it or its row. Storage
// freed on this thread is the next this thread takes; storage freed on
// another thread goes back to the pool (with what that thread's hand held
// when it ended), where a thread with nothing in hand takes it.
TEST(FinishedRecordsTest, ANewRecordReusesAFreedRecordsStorageAndStartsEmpty) {
  struct Case {
    const char* name;
    bool other_thread;
    bool retired;
    bool dropped;
    bool row_back;  // the row's texts come back with the record
  };
  const Case cases[] = {
      {"freed here", false, false, false, true},
      {"freed on another thread", true, false, false, true},
      {"retired with its row dropped", true, true, true, true},
      {"retired with its row written", false, true, false, false},
  };
  const std::string long_text(300, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (querydata::QueryData r; querydata::TakeRecord(r);) r = querydata::QueryData();
    std::shared_ptr<RequestData> rd = NewRecord();
    const RequestData* storage = rd.get();
    rd->token = long_text;
    rd->accessRoleNames = {"partner", long_text};
    rd->timerMapsBuilt = 3;
    rd->timeRunning = true;
    rd->callerId = 9;
    rd->queryDocSource = 4;
    rd->TimeForwarded = std::chrono::steady_clock::now();
    rd->isIntrospection = true;
    rd->responseTaken = true;
    rd->originalResponseBody = std::string(1000, 'b');
    querydata::QueryData& qd = rd->QueryData;
    qd.TraceID = long_text;
    qd.OperationName = long_text;
    qd.QueryInput = long_text;
    qd.Status = "BLOCKED";
    qd.Roles = {"partner", long_text};
    qd.Tags = {"pii"};
    qd.Errors = {{{long_text, {"a", "0"}}}};
    qd.Tikmer = {{{"parse", 12}}};
    qd.Depth = 4;
    qd.TypeCounts = {{"Product", 2}};
    querydata::QueryData written;
    if (c.retired && !c.dropped) written = std::move(rd->QueryData);
    const auto free_it = [&] {
      if (c.retired) {
        FinishedRecord f{std::move(rd), c.dropped};
        Retire(f);
      } else {
        rd.reset();
      }
    };
    if (c.other_thread) {
      std::thread(free_it).join();
    } else {
      free_it();
    }
    ASSERT_EQ(rd, nullptr);

    std::shared_ptr<RequestData> next;
    if (c.other_thread) {
      std::thread([&next] { next = NewRecord(); }).join();
    } else {
      next = NewRecord();
    }
    EXPECT_EQ(next.get(), storage);
    EXPECT_EQ(querydata::TakeRecord(next->QueryData), c.row_back);
    EXPECT_EQ(next->QueryData, querydata::QueryData());
    if (c.row_back) {
      EXPECT_GE(next->QueryData.TraceID.capacity(), long_text.size());
      EXPECT_GE(next->QueryData.Roles.capacity(), 2u);
    }
    EXPECT_TRUE(next->token.empty());
    EXPECT_TRUE(next->accessRoleNames.empty());
    EXPECT_TRUE(next->headers.empty());
    EXPECT_TRUE(next->Errors.errors.empty());
    EXPECT_FALSE(next->originalResponseBody.has_value());
    EXPECT_EQ(next->timerMapsBuilt, 0u);
    EXPECT_FALSE(next->timeRunning);
    EXPECT_EQ(next->callerId, 0u);
    EXPECT_EQ(next->queryDocSource, 0u);
    EXPECT_EQ(next->TimeForwarded, std::chrono::steady_clock::time_point());
    EXPECT_FALSE(next->isIntrospection);
    EXPECT_FALSE(next->responseTaken.load());
    EXPECT_FALSE(next->retired);
    EXPECT_EQ(next->Timer, nullptr);
  }
}

// A worker parking batches while host threads free a few at a time: every
// record is freed, and none is left once the worker frees the rest.
TEST(FinishedRecordsTest, ParkingAndFreeingFromManyThreadsFreesEveryRecord) {
  constexpr size_t kBatches = 400;
  constexpr size_t kBatch = 16;
  FinishedRecords parked;
  std::vector<std::weak_ptr<RequestData>> watch;
  std::atomic<bool> done{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&] {
      while (!done.load()) parked.FreeSome(2);
    });
  }
  for (size_t b = 0; b < kBatches; ++b) {
    std::vector<FinishedRecord> batch;
    for (size_t i = 0; i < kBatch; ++i) {
      auto rd = std::make_shared<RequestData>();
      rd->QueryData.QueryInput.assign(100, 'q');
      rd->originalResponseBody = std::string(100, 'b');
      watch.push_back(rd);
      batch.push_back(FinishedRecord{std::move(rd), (i % 2) == 0});
    }
    parked.Park(batch);
    for (FinishedRecord& f : batch) Retire(f);  // what did not fit
  }
  done.store(true);
  for (std::thread& t : hosts) t.join();
  parked.FreeAll();
  EXPECT_EQ(parked.Parked(), 0u);
  size_t alive = 0;
  for (const auto& w : watch) alive += !w.expired();
  EXPECT_EQ(alive, 0u);
}

}  // namespace
}  // namespace quorb::sidecar
