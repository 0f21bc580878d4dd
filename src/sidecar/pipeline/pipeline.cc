#include "sidecar/pipeline/pipeline.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "config_service/config.h"
#include "libs/log/log.h"
#include "libs/qov_time/ticker.h"
#include "querydata/schema_hash.h"
#include "querydata/spare_maps.h"
#include "querydata/spare_records.h"
#include "sidecar/pipeline/pipeline_internal.h"

namespace quorb::sidecar::pipeline {

namespace context = libs::context;
namespace gcs = libs::gcs;
namespace httplib = libs::httplib;
namespace qov_time = libs::qov_time;

namespace {

// Records taken from the queue per step of the batching loop, so that a
// tick is looked at between steps under any stream.
constexpr size_t kDrainStep = 256;

// Spare batch lists kept for the loop's next batches. A list of 5000
// records holds about 5 MiB, so a few spares are kept, not one per worker:
// more would only hold memory that the steady state does not need.
constexpr size_t kSpareLists = 3;

// Records queued before the waiting batching loop is woken: below it a
// record waits for the loop's next look (within the queue's poll interval,
// far below any batch period), so that a stream of records makes one
// wake-up call per few records rather than one per record.
constexpr size_t kLoopWakeAt = 64;

}  // namespace

int64_t Counters::BatchesFailed() const {
  int64_t n = 0;
  for (int64_t v : batchesFailed) n += v;
  return n;
}

int64_t Counters::RecordsFailed() const {
  int64_t n = 0;
  for (int64_t v : recordsFailed) n += v;
  return n;
}

// ---------------------------------------------------------------------------
// Options

Option WithStorageClient(std::shared_ptr<const storage_service::client::Client> client) {
  return [client = std::move(client)](Options& o) { o.storageClient = client; };
}
Option WithHttpClient(std::shared_ptr<const httplib::Doer> client) {
  return [client = std::move(client)](Options& o) { o.client = client; };
}
Option WithEnv(std::string env) {
  return [env = std::move(env)](Options& o) { o.env = env; };
}
Option WithWorkersNumber(int64_t n) {
  return [n](Options& o) { o.workersNum = n; };
}
Option WithUploadMaxTries(int64_t n) {
  return [n](Options& o) { o.uploadMaxTries = n; };
}
Option WithUploadChunkSize(int64_t n) {
  return [n](Options& o) { o.uploadChunkSize = n; };
}
Option WithUploadDecrement(UploadDecrement decr) {
  return [decr = std::move(decr)](Options& o) { o.decr = decr; };
}
Option WithNativeFormat(bool native) {
  return [native](Options& o) { o.nativeFormat = native; };
}
Option WithClock(qov_time::Clock& clock) {
  return [&clock](Options& o) { o.clock = &clock; };
}
Option WithSleeper(gcs::Sleeper sleeper) {
  return [sleeper = std::move(sleeper)](Options& o) { o.sleeper = sleeper; };
}
Option WithUploader(std::shared_ptr<const gcs::GCSResumableUploader> uploader) {
  return [uploader = std::move(uploader)](Options& o) { o.uploader = uploader; };
}
Option WithParquetWriterFactory(ParquetWriterFactory factory) {
  return [factory = std::move(factory)](Options& o) { o.newParquetWriter = factory; };
}

// ---------------------------------------------------------------------------
// New

Expected<std::shared_ptr<Pipeline>> New(const std::vector<Option>& options) {
  Options o;
  for (const Option& option : options) {
    if (option) option(o);
  }
  if (o.workersNum < 1) {
    return Unexpected(libs::pkgerrors::Errorf("upload workers number must be at least 1, got {}", o.workersNum));
  }
  std::shared_ptr<const gcs::GCSResumableUploader> uploader = o.uploader;
  if (uploader) {
    if (o.uploadChunkSize < 1) {
      return Unexpected(libs::pkgerrors::Errorf("upload chunk size must be at least 1, got {}", o.uploadChunkSize));
    }
  } else {
    auto made = gcs::NewResumableUploader(o.client, o.uploadChunkSize, o.uploadMaxTries,
                                          o.sleeper ? o.sleeper : gcs::Sleeper(gcs::SleepFor));
    if (!made) return Unexpected(made.error());
    uploader = std::move(*made);
  }
  return std::make_shared<Pipeline>(std::move(o), std::move(uploader));
}

Pipeline::Pipeline(Options o, std::shared_ptr<const gcs::GCSResumableUploader> made_uploader)
    : httpClient(o.client),
      storageClient(o.storageClient),
      maxTime(o.maxTime),
      maxCount(o.maxCount),
      env(o.env),
      queue(kQueueSize),
      work(std::make_shared<libs::workerspool::Chan<Batch>>(0)),
      workersNum(o.workersNum),
      uploader(std::move(made_uploader)),
      uploadDecrement(o.decr),
      nativeFormat(o.nativeFormat),
      clock_(o.clock ? *o.clock : qov_time::RealClock()),
      counters_(std::make_unique<AtomicCounters>()),
      scratch_(std::make_unique<pkg::pool::ObjectPool<Scratch>>()) {
  inputs = NewList();
  // A clock given for a test moves only when the test moves it: the loop
  // is then woken for every record, as its next look would wait for that.
  if (!o.clock) queue.WakeReceiversAt(kLoopWakeAt);
  auto writer = o.newParquetWriter ? o.newParquetWriter() : querydata::NewQueryDataWriter();
  if (!writer) {
    log::Error().Err(writer.error()).Msg("failed to init parquet writer");
  } else {
    pw = std::move(*writer);
    auto hash = querydata::GetQueryDataSchemaHash(pw->Schema());
    if (!hash) {
      log::Error().Err(hash.error()).Msg("failed to get query data schema hash");
    } else {
      schemaHash = std::move(*hash);
    }
  }
  dispatcher =
      std::make_unique<libs::workerspool::Dispatcher<Batch>>(work, static_cast<int>(workersNum), kUploadThreadName);
}

Pipeline::~Pipeline() = default;

// ---------------------------------------------------------------------------
// Records in

void Pipeline::Write(QueryData&& record) {
  static const context::ContextPtr& never = *new context::ContextPtr(context::Background());  // host threads write while it exits
  queue.Send(*never, std::move(record));
  counters_->accepted.fetch_add(1, std::memory_order_relaxed);
}

void Pipeline::WriteAll(std::span<QueryData* const> records, size_t& taken) {
  static const context::ContextPtr& never = *new context::ContextPtr(context::Background());  // as in Write
  taken = 0;
  try {
    queue.SendAll(*never, records, taken);
  } catch (...) {
    counters_->accepted.fetch_add(static_cast<int64_t>(taken), std::memory_order_relaxed);
    throw;
  }
  counters_->accepted.fetch_add(static_cast<int64_t>(taken), std::memory_order_relaxed);
}

Batch Pipeline::NewList() {
  const size_t room = static_cast<size_t>(std::clamp<int64_t>(maxCount, 0, kMaxBatchReserve));
  Batch list;
  {
    std::lock_guard<std::mutex> guard(spare_mu_);
    if (!spare_lists_.empty()) {
      list = std::move(spare_lists_.back());
      spare_lists_.pop_back();
    }
  }
  list.reserve(room);
  return list;
}

void Pipeline::GiveBack(Batch& batch) {
  querydata::GiveBackCountMaps(batch);
  querydata::GiveBackRecords(batch);
  batch.clear();
}

void Pipeline::Recycle(Batch batch) {
  GiveBack(batch);  // none left where the flush gave them back already
  if (batch.capacity() == 0) return;
  std::lock_guard<std::mutex> guard(spare_mu_);
  if (spare_lists_.size() < kSpareLists) {
    spare_lists_.push_back(std::move(batch));
  }
}

// ---------------------------------------------------------------------------
// The batching loop

void Pipeline::Run(const Context& ctx) {
  if (running_.exchange(true)) {
    log::Error().Msg("upload pipeline is already running");
    return;
  }
  // The workers borrow `ctx`: Run waits for them before it returns.
  const context::ContextPtr borrowed(context::ContextPtr(), &ctx);
  dispatcher->Start(borrowed, [this](const Context& c, Batch batch) { flushBatch(c, std::move(batch)); });

  qov_time::Ticker ticker(clock_, MaxTime());

  const auto flush = [&] {
    const std::chrono::nanoseconds period = MaxTime();
    processQueryData(ctx);
    ticker.Reset(period);
  };

  while (!ctx.Done()) {
    try {
      if (ticker.Take()) {
        flush();
        continue;
      }
      // Records go from the queue straight into the batch.
      if (queue.RecvUntil(ctx, clock_, ticker.Deadline(), 1, inputs) == 0) continue;
      // The limit is read after the wait, so that a batch closed on the
      // count holds exactly the limit in force when it closed.
      size_t limit;
      {
        std::shared_lock<std::shared_mutex> guard(lock);
        limit = static_cast<size_t>(std::max<int64_t>(maxCount, 0));
      }
      const size_t room = inputs.size() < limit ? limit - inputs.size() : 0;
      queue.TryRecv(std::min(room, kDrainStep - 1), inputs);
      if (inputs.size() >= limit) flush();
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msg("upload pipeline loop raised an exception");
    } catch (...) {
      log::Error().Msg("upload pipeline loop raised an exception");
    }
  }
  ticker.Stop();
  dispatcher->Join();
}

void Pipeline::processQueryData(const Context& ctx) {
  // Only this loop changes `inputs`; the lock is for the callbacks' reads
  // of the limits, and is never held during a hand-off.
  bool empty;
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    empty = inputs.empty();
  }
  if (empty) {
    Batch next = NewList();
    std::unique_lock<std::shared_mutex> guard(lock);
    if (next.capacity() > inputs.capacity()) inputs.swap(next);
    return;
  }
  Batch batch;
  Batch next = NewList();
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    batch = std::move(inputs);
    inputs = std::move(next);
  }
  if (log::Enabled(log::Level::kDebug)) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const QueryData& r : batch) ids.push_back(r.TraceID);
    log::Debug().Strs("traces_to_process", ids).Send();
  }
  // Counted before the hand-off, so that the counts never show a batch
  // flushed before it was sent.
  const int64_t n = static_cast<int64_t>(batch.size());
  counters_->batchesSent.fetch_add(1, std::memory_order_relaxed);
  counters_->recordsSent.fetch_add(n, std::memory_order_relaxed);
  if (!work->Send(ctx, std::move(batch))) {
    counters_->batchesSent.fetch_sub(1, std::memory_order_relaxed);
    counters_->recordsSent.fetch_sub(n, std::memory_order_relaxed);
  }
}

void Pipeline::flushBatch(const Context& ctx, Batch batch) {
  // The failure line carries the number of records the batch drops, so
  // that the records in storage, the skipped ones (heartbeat) and these
  // add up to the requests counted.
  const int64_t n = static_cast<int64_t>(batch.size());
  try {
    Error err = flushToStorage(ctx, batch, true);
    if (err) log::Error().Err(err).Int("inputs_len", n).Msg("flushing to storage failed");
  } catch (const std::exception& e) {
    (void)Fail(FlushStep::kException, n, {});  // counted; the line says what failed
    log::Error().Str("error", e.what()).Int("inputs_len", n).Msg("flushing to storage failed");
  } catch (...) {
    (void)Fail(FlushStep::kException, n, {});  // counted; the line says what failed
    log::Error().Str("error", "unknown exception").Int("inputs_len", n).Msg("flushing to storage failed");
  }
  Recycle(std::move(batch));
}

Error Pipeline::Fail(FlushStep step, int64_t records, Error err) {
  const int i = static_cast<int>(step);
  counters_->batchesFailed[i].fetch_add(1, std::memory_order_relaxed);
  counters_->recordsFailed[i].fetch_add(records, std::memory_order_relaxed);
  return err;
}

// ---------------------------------------------------------------------------
// Callbacks

Error Pipeline::OnSettingsUpdate(int64_t /*service_id*/, const contracts::ConfigPtr& config) {
  if (!config || !config->Settings || !config->Settings->Querydata) return {};
  const config_service::QuerydataSettings& q = *config->Settings->Querydata;
  std::unique_lock<std::shared_mutex> guard(lock);
  if (q.BatchMaxCount && *q.BatchMaxCount > 0 && *q.BatchMaxCount != maxCount) {
    log::Info().Int("old", maxCount).Int("new", *q.BatchMaxCount).Msg("querydata batch_max_count has changed");
    maxCount = *q.BatchMaxCount;
  }
  if (q.BatchMaxTime && q.BatchMaxTime->Nanoseconds() > 0 && q.BatchMaxTime->Dur() != maxTime) {
    log::Info().Dur("old", maxTime).Dur("new", q.BatchMaxTime->Dur()).Msg("querydata batch_max_time has changed");
    maxTime = q.BatchMaxTime->Dur();
  }
  return {};
}

void Pipeline::OnInstanceIdUpdate(int64_t instance_id) {
  std::unique_lock<std::shared_mutex> guard(lock);
  instanceID = instance_id;
}

int64_t Pipeline::MaxCount() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return maxCount;
}

std::chrono::nanoseconds Pipeline::MaxTime() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return maxTime;
}

int64_t Pipeline::InstanceID() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return instanceID;
}

Counters Pipeline::Stats() const {
  Counters c;
  const AtomicCounters& a = *counters_;
  c.accepted = a.accepted.load(std::memory_order_relaxed);
  c.batchesSent = a.batchesSent.load(std::memory_order_relaxed);
  c.recordsSent = a.recordsSent.load(std::memory_order_relaxed);
  c.batchesUploaded = a.batchesUploaded.load(std::memory_order_relaxed);
  c.recordsUploaded = a.recordsUploaded.load(std::memory_order_relaxed);
  c.batchesSkipped = a.batchesSkipped.load(std::memory_order_relaxed);
  c.recordsSkipped = a.recordsSkipped.load(std::memory_order_relaxed);
  for (int i = 0; i < kFlushSteps; ++i) {
    c.batchesFailed[i] = a.batchesFailed[i].load(std::memory_order_relaxed);
    c.recordsFailed[i] = a.recordsFailed[i].load(std::memory_order_relaxed);
  }
  c.recordsDecremented = a.recordsDecremented.load(std::memory_order_relaxed);
  return c;
}

}  // namespace quorb::sidecar::pipeline
