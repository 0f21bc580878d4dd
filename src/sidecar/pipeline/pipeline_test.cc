#include "sidecar/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config_service/config.h"
#include "libs/base/json_value.h"
#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"
#include "libs/log/log_test_hooks.h"
#include "pkg/pool/object_pool.h"
#include "querydata/native/native.h"
#include "querydata/schema_hash.h"
#include "querydata/spare_records.h"
#include "testutil/fake_clock.h"

namespace quorb::sidecar::pipeline {
namespace {

namespace base = libs::base;
namespace context = libs::context;
namespace gcs = libs::gcs;
namespace sc = storage_service::client;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr std::string_view kSignedURL = "http://127.0.0.1:9/o/obj?X-Goog-Signature=SIGSECRET";

// Waits (in real time, bounded) until `ready()`.
template <class Pred>
bool Eventually(Pred ready, milliseconds limit = milliseconds(10'000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A gate that holds callers until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The storage service: hands out one signed URL per call and records what
// it was asked.
class FakeStorage final : public sc::Client {
 public:
  struct Call {
    int64_t instance_id;
    sc::QueryDataStat stat;
  };
  sc::Result<sc::ConfigURLResponse> ConfigURL(const Context&) const override { return {}; }
  sc::Result<sc::QueryDataURLResponse> QueryDataURL(const Context&, int64_t instance_id,
                                                    const sc::QueryDataStat& stat) const override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(Call{instance_id, stat});
    sc::Result<sc::QueryDataURLResponse> r;
    if (fail_) {
      r.Err = libs::pkgerrors::New("Post \"http://127.0.0.1:9/query\": connection refused");
      return r;
    }
    r.Response.emplace();
    if (!no_record_) r.Response->QueryData = sc::QueryDataURLQueryData{std::string(kSignedURL), "label-1"};
    return r;
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<int64_t> Counts() const {
    std::vector<int64_t> out;
    for (const Call& c : Calls()) out.push_back(c.stat.Count);
    return out;
  }
  bool fail_ = false;
  bool no_record_ = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// The uploader: records each object; may block, fail or throw.
class FakeUploader final : public gcs::GCSResumableUploader {
 public:
  struct Put {
    bool single;
    std::string object;
    std::string url;
    sc::QueryDataStat stat;
    size_t spares_kept;  // querydata::SpareRecordsKept() as the upload began
  };
  Error Upload(const Context&, std::string_view object, std::string_view url,
               const sc::QueryDataStat& stat) const override {
    return Take(false, object, url, stat);
  }
  Error UploadFakeGCS(const Context&, std::string_view object, std::string_view url,
                      const sc::QueryDataStat& stat) const override {
    return Take(true, object, url, stat);
  }
  std::vector<Put> Puts() const {
    std::lock_guard<std::mutex> l(mu_);
    return puts_;
  }
  Gate* gate_ = nullptr;  // the first upload waits here
  bool fail_ = false;
  bool raise_ = false;

 private:
  Error Take(bool single, std::string_view object, std::string_view url, const sc::QueryDataStat& stat) const {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      first = puts_.empty();
      puts_.push_back(Put{single, std::string(object), std::string(url), stat, querydata::SpareRecordsKept()});
    }
    if (first && gate_ != nullptr) gate_->Wait();
    if (raise_) throw std::runtime_error("uploader blew up");
    if (fail_) return gcs::ErrTriedMaxTimes();
    return {};
  }
  mutable std::mutex mu_;
  mutable std::vector<Put> puts_;
};

// Counts the upload limiter's decrements.
struct Decrements {
  std::mutex mu;
  std::vector<int64_t> calls;
  UploadDecrement Hook() {
    return [this](int64_t n) {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(n);
    };
  }
  std::vector<int64_t> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

QueryData Record(int i) {
  QueryData r;
  r.TraceID = "trace-" + std::to_string(i);
  r.OperationName = "op" + std::to_string(i % 7);
  r.QueryInput = "{ a }";
  return r;
}

Batch Records(int from, int count) {
  Batch b;
  for (int i = from; i < from + count; ++i) b.push_back(Record(i));
  return b;
}

contracts::ConfigPtr Limits(std::optional<int64_t> count, std::optional<int64_t> time_ns) {
  auto c = std::make_shared<config_service::Config>();
  c->Settings.emplace();
  c->Settings->Querydata.emplace();
  c->Settings->Querydata->BatchMaxCount = count;
  if (time_ns) c->Settings->Querydata->BatchMaxTime = config_service::Duration(*time_ns);
  return c;
}

// Runs `body` with the logger writing JSON at `level` and returns the
// events, parsed.
template <class F>
std::vector<base::JsonValue> CaptureLog(const char* level, F body) {
  libs::log::test_hooks::CaptureSink sink;
  libs::log::Config cfg;
  cfg.LogLevel = level;
  cfg.LogType = "json";
  {
    libs::log::test_hooks::ScopedLogger scoped(cfg, &sink);
    body();
  }
  std::vector<base::JsonValue> events;
  for (const auto& [stream, line] : sink.Lines()) {
    EXPECT_EQ(line.find("SIGSECRET"), std::string::npos) << line;
    auto v = base::ParseJson(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) events.push_back(std::move(*v));
  }
  return events;
}

// A pipeline over the doubles, its loop on a thread of its own, stopped
// and joined by the destructor.
struct Harness {
  explicit Harness(std::vector<Option> extra = {}, bool start = true) {
    std::vector<Option> options{WithStorageClient(storage), WithUploader(uploader), WithWorkersNumber(1),
                                WithUploadDecrement(decrements.Hook()), WithClock(clock)};
    for (Option& o : extra) options.push_back(std::move(o));
    auto made = New(options);
    EXPECT_TRUE(made.has_value());
    p = *made;
    if (start) Start();
  }
  void Start() {
    loop = std::thread([this] {
      p->Run(*ctx);
      finished = true;
    });
  }
  ~Harness() {
    ctx->Cancel();
    if (!loop.joinable()) return;
    // The loop waits on the fake clock: move it on until it has seen the
    // cancellation.
    while (!finished) {
      clock.Advance(libs::workerspool::kPollInterval);
      std::this_thread::sleep_for(milliseconds(1));
    }
    loop.join();
  }

  // Writes and waits until the loop has taken every record and waits again.
  void WriteIdle(int from, int count) {
    for (int i = from; i < from + count; ++i) p->Write(Record(i));
    ASSERT_TRUE(Eventually([&] { return p->QueueLen() == 0; }));
    clock.AwaitSleepers(1);
  }

  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  Decrements decrements;
  testutil::FakeClock clock;
  context::ContextPtr ctx = context::WithCancel(context::Background());
  std::shared_ptr<Pipeline> p;
  std::thread loop;
  std::atomic<bool> finished{false};
};


// ---------------------------------------------------------------------------
// Hand-offs and back-pressure

// One worker held in its upload and batches of 10: the worker holds one
// batch, the dispatcher one, the loop one, the queue 5000. So 5030 Writes
// return and the next waits; the callbacks still return at once.
TEST(PipelineTest, FullChainMakesWriteWaitButNotTheCallbacks) {
  Gate gate;
  Harness h({}, /*start=*/false);
  h.uploader->gate_ = &gate;
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(10, std::nullopt)));
  h.Start();

  for (int i = 0; i < 5030; ++i) h.p->Write(Record(i));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1 && h.p->QueueLen() == 5000; }));

  std::atomic<bool> returned{false};
  std::thread late([&] {
    h.p->Write(Record(5030));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(h.p->QueueLen(), 5000u);
  EXPECT_EQ(h.p->Stats().batchesSent, 3);  // the worker's, the dispatcher's, the loop's

  // The loop waits in its hand-off; the callbacks do not wait for it.
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(20, std::nullopt)));
  h.p->OnInstanceIdUpdate(42);
  EXPECT_EQ(h.p->MaxCount(), 20);
  EXPECT_EQ(h.p->InstanceID(), 42);

  gate.Open();
  late.join();
  EXPECT_TRUE(returned.load());
  // Everything flushes by count (10 per batch until the change, then 20),
  // except a remainder that waits for the tick.
  ASSERT_TRUE(Eventually([&] { return h.p->QueueLen() == 0; }));
  h.clock.AwaitSleepers(1);
  h.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().recordsUploaded == 5031; }));
  const Counters c = h.p->Stats();
  EXPECT_EQ(c.accepted, 5031);
  EXPECT_EQ(c.recordsSent, 5031);
  EXPECT_EQ(c.RecordsFailed(), 0);
  int64_t sum = 0;
  for (int64_t n : h.decrements.Calls()) sum += n;
  EXPECT_EQ(sum, 5031);
  for (int64_t n : h.storage->Counts()) EXPECT_LE(n, 20);
  EXPECT_EQ(h.storage->Calls().back().instance_id, 42);
}

// Records queued before the loop starts are taken in bulk, yet batches that
// close on the count hold exactly the count; the rest leaves on the tick.
// Records written together (WriteAll) are taken as if written one by one.
TEST(PipelineTest, CountClosedBatchesHoldExactlyTheCount) {
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together);
    Harness h({}, /*start=*/false);
    EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(10, std::nullopt)));
    if (together) {
      std::vector<QueryData> records;
      for (int i = 0; i < 25; ++i) records.push_back(Record(i));
      std::vector<QueryData*> rows;  // as a post-processing worker hands them over
      for (QueryData& record : records) rows.push_back(&record);
      size_t taken = 0;
      h.p->WriteAll(rows, taken);
      EXPECT_EQ(taken, rows.size());
    } else {
      for (int i = 0; i < 25; ++i) h.p->Write(Record(i));
    }
    EXPECT_EQ(h.p->Stats().accepted, 25);
    EXPECT_EQ(h.p->QueueLen(), 25u);
    h.Start();
    ASSERT_TRUE(Eventually([&] { return h.storage->Calls().size() == 2; }));
    h.clock.AwaitSleepers(1);
    h.clock.Advance(seconds(5));
    ASSERT_TRUE(Eventually([&] { return h.storage->Calls().size() == 3; }));
    EXPECT_THAT(h.storage->Counts(), ElementsAre(10, 10, 5));
    EXPECT_TRUE(Eventually([&] { return h.p->Stats().recordsUploaded == 25; }));
  }
}

// ---------------------------------------------------------------------------
// The period

TEST(PipelineTest, EmptyTickSendsNothingAndEveryFlushRestartsThePeriod) {
  Harness h;
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(4, std::nullopt)));
  h.clock.AwaitSleepers(1);
  h.clock.Advance(seconds(5));  // t=5: empty tick, nothing sent, period restarts
  h.clock.AwaitSleepers(1);
  EXPECT_EQ(h.p->Stats().batchesSent, 0);

  h.WriteIdle(0, 3);
  h.clock.Advance(seconds(4));  // t=9: not yet
  h.clock.AwaitSleepers(1);
  EXPECT_EQ(h.p->Stats().batchesSent, 0);
  h.clock.Advance(seconds(1));  // t=10: the tick flushes 3
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent == 1; }));
  h.clock.AwaitSleepers(1);

  h.clock.Advance(seconds(2));  // t=12
  h.clock.AwaitSleepers(1);
  h.WriteIdle(3, 4);            // the count closes a batch at t=12: next tick at t=17
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent == 2; }));
  h.WriteIdle(7, 1);
  h.clock.Advance(seconds(4));  // t=16: the tick due at t=15 was dropped by the flush
  h.clock.AwaitSleepers(1);
  EXPECT_EQ(h.p->Stats().batchesSent, 2);
  h.clock.Advance(seconds(1));  // t=17
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent == 3; }));
  ASSERT_TRUE(Eventually([&] { return h.storage->Calls().size() == 3; }));
  EXPECT_THAT(h.storage->Counts(), ElementsAre(3, 4, 1));
}

TEST(PipelineTest, ChangedPeriodTakesEffectAfterTheNextFlush) {
  Harness h;
  h.clock.AwaitSleepers(1);
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(std::nullopt, int64_t{2'000'000'000})));
  EXPECT_EQ(h.p->MaxTime(), seconds(2));
  h.WriteIdle(0, 1);
  h.clock.Advance(seconds(2));  // the old 5 s period still runs
  h.clock.AwaitSleepers(1);
  EXPECT_EQ(h.p->Stats().batchesSent, 0);
  h.clock.Advance(seconds(3));  // t=5: flush; the next period is 2 s
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent == 1; }));
  h.clock.AwaitSleepers(1);
  h.WriteIdle(1, 1);
  h.clock.Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent == 2; }));
}

// A lowered count below the batch length: the next record flushes the
// batch, which then holds more than the new count.
TEST(PipelineTest, LoweredCountFlushesTheLongerBatchOnTheNextRecord) {
  Harness h;
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(10, std::nullopt)));
  h.WriteIdle(0, 7);
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(5, std::nullopt)));
  h.WriteIdle(7, 1);
  ASSERT_TRUE(Eventually([&] { return h.storage->Calls().size() == 1; }));
  EXPECT_THAT(h.storage->Counts(), ElementsAre(8));
}

// Under a steady stream of records, ticks still fire: the batch closes on
// the tick long before the stream ends. The clock moves once the stream is
// well under way (the queue may stay short: the loop can keep pace with
// the writer).
TEST(PipelineTest, TicksFireUnderASteadyStream) {
  constexpr int kTotal = 30'000;
  Harness h;
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(1'000'000, std::nullopt)));  // only ticks close batches
  h.clock.AwaitSleepers(1);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kTotal; ++i) {
      h.p->Write(QueryData());
      written.store(i + 1, std::memory_order_relaxed);
    }
  });
  ASSERT_TRUE(Eventually([&] { return written.load(std::memory_order_relaxed) > 1000; }));
  h.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().batchesSent >= 1; }));
  writer.join();
  ASSERT_TRUE(Eventually([&] { return h.p->QueueLen() == 0; }));
  h.clock.AwaitSleepers(1);
  h.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().recordsUploaded == kTotal; }, seconds(60)));
  const std::vector<int64_t> counts = h.storage->Counts();
  ASSERT_GE(counts.size(), 2u);
  EXPECT_LT(counts[0], kTotal - 1000);
}

// One case on the machine's own clock: a short period flushes by itself.
TEST(PipelineTest, RealClockPeriodFlushes) {
  auto storage = std::make_shared<FakeStorage>();
  auto uploader = std::make_shared<FakeUploader>();
  auto p = *New({WithStorageClient(storage), WithUploader(uploader), WithWorkersNumber(2)});
  EXPECT_FALSE(p->OnSettingsUpdate(1, Limits(std::nullopt, int64_t{30'000'000})));  // 30 ms from the start
  auto ctx = context::WithCancel(context::Background());
  std::thread loop([&] { p->Run(*ctx); });
  p->Write(Record(1));
  p->Write(Record(2));
  EXPECT_TRUE(Eventually([&] { return p->Stats().recordsUploaded == 2; }, milliseconds(8000)));
  ctx->Cancel();
  loop.join();
  EXPECT_EQ(storage->Counts(), std::vector<int64_t>{2});
}

// ---------------------------------------------------------------------------
// The flush

struct FlushCase {
  const char* name;
  bool no_writer = false;
  bool no_storage = false;
  bool url_fails = false;
  bool url_no_record = false;
  bool upload_fails = false;
  std::string error = "";  // none when empty
  int64_t uploaded = 0, skipped = 0;
  FlushStep step = FlushStep::kURL;
  size_t url_calls = 1, puts = 1;
};

TEST(FlushTest, EveryPathGivesTheLimiterBackTheBatchOnce) {
  const FlushCase cases[] = {
      {.name = "uploaded", .uploaded = 3},
      {.name = "no parquet writer", .no_writer = true, .skipped = 3, .url_calls = 0, .puts = 0},
      {.name = "no storage client", .no_storage = true, .skipped = 3, .url_calls = 0, .puts = 0},
      {.name = "url fails",
       .url_fails = true,
       .error = "Post \"http://127.0.0.1:9/query\": connection refused",
       .step = FlushStep::kURL,
       .puts = 0},
      {.name = "url without record",
       .url_no_record = true,
       .error = "query data URL: the storage service sent no signed URL",
       .step = FlushStep::kURL,
       .puts = 0},
      {.name = "upload fails",
       .upload_fails = true,
       .error = "upload query data attempted max tries",
       .step = FlushStep::kUpload},
  };
  for (const FlushCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Decrements decrements;
    auto storage = std::make_shared<FakeStorage>();
    storage->fail_ = tc.url_fails;
    storage->no_record_ = tc.url_no_record;
    auto uploader = std::make_shared<FakeUploader>();
    uploader->fail_ = tc.upload_fails;
    std::vector<Option> options{WithUploader(uploader), WithUploadDecrement(decrements.Hook()),
                                WithNativeFormat(true)};
    if (!tc.no_storage) options.push_back(WithStorageClient(storage));
    if (tc.no_writer) {
      options.push_back(WithParquetWriterFactory(
          [] { return Expected<std::shared_ptr<const querydata::QueryDataWriter>>(
                   Unexpected(libs::pkgerrors::New("no writer"))); }));
    }
    auto p = *New(options);
    Batch batch = Records(0, 3);
    const Error err = p->flushToStorage(*context::Background(), batch);
    EXPECT_EQ(err ? err.Text() : "", tc.error);
    EXPECT_THAT(decrements.Calls(), ElementsAre(3));
    const Counters c = p->Stats();
    EXPECT_EQ(c.recordsUploaded, tc.uploaded);
    EXPECT_EQ(c.recordsSkipped, tc.skipped);
    EXPECT_EQ(c.RecordsFailed(), tc.error.empty() ? 0 : 3);
    if (!tc.error.empty()) {
      EXPECT_EQ(c.recordsFailed[static_cast<int>(tc.step)], 3);
    }
    EXPECT_EQ(c.recordsDecremented, 3);
    EXPECT_EQ(storage->Calls().size(), tc.url_calls);
    EXPECT_EQ(uploader->Puts().size(), tc.puts);
  }
}

TEST(FlushTest, ExceptionStillGivesTheBatchBackAndTheWorkerGoesOn) {
  Harness h;
  h.uploader->raise_ = true;
  EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(2, std::nullopt)));
  for (int i = 0; i < 6; ++i) h.p->Write(Record(i));
  ASSERT_TRUE(Eventually([&] { return h.p->Stats().recordsFailed[static_cast<int>(FlushStep::kException)] == 6; }));
  EXPECT_THAT(h.decrements.Calls(), ElementsAre(2, 2, 2));
  EXPECT_EQ(h.p->Stats().recordsDecremented, 6);
}

// A failed flush drops its batch with one error line that names the error
// and the records dropped, so that the lines account for every record that
// never reached storage: a batch closed by the count (4) and one by the
// period (3), refused by the storage service or ended by an exception.
TEST(FlushTest, FailureLinesCountTheRecordsDropped) {
  struct Case {
    const char* name;
    bool refused;
    std::string error;
  } cases[] = {
      {"the storage service refuses the URL", true, "Post \"http://127.0.0.1:9/query\": connection refused"},
      {"the upload raises", false, "uploader blew up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t failed = 0;
    const std::vector<base::JsonValue> events = CaptureLog("error", [&] {
      Harness h;
      h.storage->fail_ = c.refused;
      h.uploader->raise_ = !c.refused;
      EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(4, std::nullopt)));
      h.WriteIdle(0, 7);
      h.clock.Advance(seconds(5));
      ASSERT_TRUE(Eventually([&] { return h.p->Stats().RecordsFailed() == 7; }));
      failed = h.p->Stats().RecordsFailed();
    });
    std::vector<std::string> lines;
    for (const base::JsonValue& v : events) {
      if (v.Find("_msg")->AsString() != "flushing to storage failed") continue;
      const base::JsonValue* n = v.Find("inputs_len");
      lines.push_back(fmt::format("{} records: {}", n ? *n->AsInt64() : -1, v.Find("error")->AsString()));
    }
    EXPECT_THAT(lines, ElementsAre("4 records: " + c.error, "3 records: " + c.error));
    EXPECT_EQ(failed, 7);
  }
}

TEST(FlushTest, EmptyBatchIsSkippedWithoutDecrement) {
  Decrements decrements;
  auto p = *New({WithUploader(std::make_shared<FakeUploader>()), WithUploadDecrement(decrements.Hook()),
                 WithStorageClient(std::make_shared<FakeStorage>())});
  Batch none;
  EXPECT_FALSE(p->flushToStorage(*context::Background(), none));
  EXPECT_TRUE(decrements.Calls().empty());
}

// The statistics, the encoding, the compression and the upload kind.
TEST(FlushTest, FormatsStatisticsAndMiniExactly) {
  struct Case {
    bool native;
    std::string env;
    bool single;
  };
  const Case cases[] = {{true, "", false},        {false, "", false},      {true, "mini", true},
                        {false, "mini", true},    {true, "Mini", false},   {true, "mini ", false},
                        {true, "production", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env + (tc.native ? " native" : " parquet"));
    auto storage = std::make_shared<FakeStorage>();
    auto uploader = std::make_shared<FakeUploader>();
    auto p = *New({WithStorageClient(storage), WithUploader(uploader), WithEnv(tc.env),
                   WithNativeFormat(tc.native)});
    p->OnInstanceIdUpdate(7);
    Batch batch = Records(0, 4);
    ASSERT_FALSE(p->flushToStorage(*context::Background(), batch));
    ASSERT_EQ(storage->Calls().size(), 1u);
    const FakeStorage::Call call = storage->Calls()[0];
    EXPECT_EQ(call.instance_id, 7);
    EXPECT_EQ(call.stat.Count, 4);
    EXPECT_EQ(call.stat.QueryDataSchemaHash, "14979300630753686009");
    EXPECT_EQ(call.stat.Type, tc.native ? "native" : "parquet");
    EXPECT_EQ(call.stat.Compression, tc.native ? "s2" : "gzip");
    ASSERT_EQ(uploader->Puts().size(), 1u);
    const FakeUploader::Put put = uploader->Puts()[0];
    EXPECT_EQ(put.single, tc.single);
    EXPECT_EQ(put.url, kSignedURL);
    EXPECT_EQ(put.stat.Count, 4);
    std::string expected;
    if (tc.native) {
      auto block = querydata::native::GetBytesFromRows(batch);
      ASSERT_TRUE(block.has_value());
      libs::compress::S2Encode(*block, expected);
    } else {
      auto writer = querydata::NewQueryDataWriter();
      std::string file;
      ASSERT_FALSE((*writer)->Write(file, batch));
      expected = *libs::compress::Gzip(file);
    }
    EXPECT_EQ(put.object, expected);
  }
}

// A worker's batch gives its records' storage back for new rows as soon as
// it is encoded, before the upload: the object uploaded still holds every
// text the records had, and the storage is back before the upload begins.
TEST(FlushTest, RecordsGivenBackOnceEncodedAreUploadedWhole) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "parquet");
    Harness h({WithNativeFormat(native)});
    EXPECT_FALSE(h.p->OnSettingsUpdate(1, Limits(3, std::nullopt)));
    Batch sent;
    for (int i = 0; i < 3; ++i) {
      QueryData r = Record(i);
      // Texts with storage of their own, which the give-back takes.
      r.QueryInput = "query Long" + std::to_string(i) + " { " + std::string(200, 'a') + " }";
      r.TraceID = std::string(40, 't') + std::to_string(i);
      r.Roles = {std::string(32, 'r')};
      sent.push_back(r);
    }
    pkg::pool::ShedIdle(0);  // room in the store whatever earlier tests left there
    const size_t kept_before = querydata::SpareRecordsKept();
    for (const QueryData& r : sent) h.p->Write(QueryData(r));
    ASSERT_TRUE(Eventually([&] { return h.uploader->Puts().size() == 1; }));
    const FakeUploader::Put put = h.uploader->Puts()[0];
    std::string expected;
    if (native) {
      auto block = querydata::native::GetBytesFromRows(sent);
      ASSERT_TRUE(block.has_value());
      libs::compress::S2Encode(*block, expected);
    } else {
      auto writer = querydata::NewQueryDataWriter();
      std::string file;
      ASSERT_FALSE((*writer)->Write(file, sent));
      expected = *libs::compress::Gzip(file);
    }
    EXPECT_EQ(put.object, expected);
    EXPECT_GE(put.spares_kept, kept_before + sent.size());
    EXPECT_TRUE(Eventually([&] { return h.p->Stats().recordsUploaded == 3; }));
  }
}

TEST(FlushTest, InstanceIdIsZeroUntilAssigned) {
  auto storage = std::make_shared<FakeStorage>();
  auto p = *New({WithStorageClient(storage), WithUploader(std::make_shared<FakeUploader>())});
  Batch a = Records(0, 1), b = Records(1, 1);
  ASSERT_FALSE(p->flushToStorage(*context::Background(), a));
  p->OnInstanceIdUpdate(99);
  ASSERT_FALSE(p->flushToStorage(*context::Background(), b));
  EXPECT_EQ(storage->Calls()[0].instance_id, 0);
  EXPECT_EQ(storage->Calls()[1].instance_id, 99);
}

// The debug lines: trace ids in batch order, the URL without its query,
// the label; the skip line with its three fields.
TEST(FlushTest, DebugLinesCarryTracesAndNoSignature) {
  const std::vector<base::JsonValue> events = CaptureLog("debug", [] {
    auto p = *New({WithStorageClient(std::make_shared<FakeStorage>()),
                   WithUploader(std::make_shared<FakeUploader>())});
    Batch batch = Records(0, 2);
    EXPECT_FALSE(p->flushToStorage(*context::Background(), batch));
    auto skipping = *New({WithUploader(std::make_shared<FakeUploader>())});
    EXPECT_FALSE(skipping->flushToStorage(*context::Background(), batch));
  });
  std::vector<std::string> seen;
  for (const base::JsonValue& event : events) {
    const base::JsonValue* v = &event;
    if (const auto* t = v->Find("traces_transformed")) {
      std::string ids;
      for (const auto& e : t->AsArray()) ids += e.AsString() + ",";
      seen.push_back("traces " + ids);
    }
    if (const auto* u = v->Find("URL")) seen.push_back("URL " + u->AsString());
    const auto* m = v->Find("_msg");
    if (m != nullptr && m->AsString() == "query data flushed") seen.push_back("flushed " + v->Find("name")->AsString());
    if (m != nullptr && m->AsString() == "skip flush to storage") {
      seen.push_back(fmt::format("skip {} {} {}", *v->Find("inputs_len")->AsInt64(),
                                 v->Find("is_parquet_writer_provided")->AsBool(),
                                 v->Find("is_http_client_provided")->AsBool()));
    }
  }
  EXPECT_THAT(seen, ElementsAre("traces trace-0,trace-1,", "URL http://127.0.0.1:9/o/obj", "flushed label-1",
                                "skip 2 true false"));
}

// ---------------------------------------------------------------------------
// Settings and creation

TEST(PipelineTest, SettingsChangeLimitsOnlyWhenPresentPositiveAndDifferent) {
  std::vector<std::string> changes;
  const std::vector<base::JsonValue> events = CaptureLog("info", [] {
    auto p = *New({WithUploader(std::make_shared<FakeUploader>())});
    auto empty = std::make_shared<config_service::Config>();
    auto no_querydata = std::make_shared<config_service::Config>();
    no_querydata->Settings.emplace();
    const std::pair<contracts::ConfigPtr, std::pair<int64_t, int64_t>> steps[] = {
        {nullptr, {5000, 5'000'000'000}},
        {empty, {5000, 5'000'000'000}},
        {no_querydata, {5000, 5'000'000'000}},
        {Limits(std::nullopt, std::nullopt), {5000, 5'000'000'000}},
        {Limits(0, 0), {5000, 5'000'000'000}},
        {Limits(-3, -1), {5000, 5'000'000'000}},
        {Limits(5000, 5'000'000'000), {5000, 5'000'000'000}},
        {Limits(100, std::nullopt), {100, 5'000'000'000}},
        {Limits(std::nullopt, 1'500'000'000), {100, 1'500'000'000}},
        {Limits(0, -5), {100, 1'500'000'000}},
    };
    for (const auto& [config, want] : steps) {
      EXPECT_FALSE(p->OnSettingsUpdate(3, config));
      EXPECT_EQ(p->MaxCount(), want.first);
      EXPECT_EQ(p->MaxTime().count(), want.second);
    }
  });
  for (const base::JsonValue& event : events) {
    const base::JsonValue* v = &event;
    const auto* m = v->Find("_msg");
    if (m == nullptr || m->AsString().find("querydata") == std::string::npos) continue;
    changes.push_back(fmt::format("{} {} {}", m->AsString(), v->Find("old")->AsNumber(), v->Find("new")->AsNumber()));
  }
  EXPECT_THAT(changes, ElementsAre("querydata batch_max_count has changed 5000 100",
                                   "querydata batch_max_time has changed 5000 1500"));
}

TEST(PipelineTest, NewRefusesWhatCannotWork) {
  struct Case {
    std::vector<Option> options;
    const char* error;
  };
  auto client = std::make_shared<libs::httplib::Client>();
  const Case cases[] = {
      {{WithHttpClient(client), WithWorkersNumber(0)}, "upload workers number must be at least 1, got 0"},
      {{WithHttpClient(client), WithWorkersNumber(-2)}, "upload workers number must be at least 1, got -2"},
      {{WithHttpClient(client), WithUploadChunkSize(0)}, "upload chunk size must be at least 1, got 0"},
      {{WithHttpClient(client), WithUploadChunkSize(-8)}, "upload chunk size must be at least 1, got -8"},
      {{WithUploader(std::make_shared<FakeUploader>()), WithUploadChunkSize(0)},
       "upload chunk size must be at least 1, got 0"},
      {{}, "upload client is missing"},
  };
  for (const Case& tc : cases) {
    auto made = New(tc.options);
    ASSERT_FALSE(made.has_value()) << tc.error;
    EXPECT_EQ(made.error().Text(), tc.error);
  }
  auto ok = New({WithHttpClient(client), WithWorkersNumber(1), WithUploadChunkSize(1)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->WorkersNum(), 1);
  EXPECT_EQ((*ok)->SchemaHash(), querydata::LatestSchemaHash);
}

}  // namespace
}  // namespace quorb::sidecar::pipeline
