// The upload pipeline: finished query-data records in, uploaded objects
// out.
//
// Records flow through fixed hand-offs, each one waiting when the next is
// full:
//
//   Write -> queue (5000 records) -> batching loop -> work (unbuffered)
//         -> dispatcher (holds one batch) -> an idle upload worker
//
// The batching loop gathers records into the current batch and hands the
// batch on when it holds `maxCount` records or when `maxTime` has passed
// since the previous flush (or the start), whichever comes first; a period
// that ends with an empty batch sends nothing and starts the next period.
// A worker flushes its batch: it asks the storage service for a signed URL,
// encodes the batch as a ClickHouse Native block compressed with S2 or as
// a Parquet file compressed with gzip, and uploads it (one PUT when the
// deployment environment is "mini", else the resumable protocol).
//
// Every flush of a non-empty batch gives the upload limiter back the batch
// length exactly once, whatever happened: skipped, failed at any step, or
// ended by an exception. A failed flush is logged and its batch dropped:
// one error line "flushing to storage failed" with the error and the
// number of records dropped ("inputs_len").
//
// `Write` waits only while the queue is full: never on the pipeline's lock,
// a batch or a flush. The settings and instance-id callbacks take the lock
// briefly and never wait for the loop. Batch lists and encoding buffers are
// recycled, so the steady state allocates little beyond the records.
//
// Lifetime: a pipeline runs from `Run` until its context ends; the library
// never ends it. Then `Run` stops its ticker, waits for the dispatcher and
// every worker and returns; records still queued or batched are not
// flushed. Destroy a pipeline only after its `Run` has returned (or when
// it never ran).
//
// Thread safety: `Write`, the callbacks, `Stats` and `flushToStorage` may
// be called from any thread at once; `Run` once.
#ifndef QUORB_SIDECAR_PIPELINE_PIPELINE_H_
#define QUORB_SIDECAR_PIPELINE_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/mapped_allocator.h"
#include "libs/context/context.h"
#include "libs/gcs/resumable_uploader.h"
#include "libs/httplib/httplib.h"
#include "libs/pkgerrors/error.h"
#include "libs/qov_time/clock.h"
#include "libs/workerspool/chan.h"
#include "libs/workerspool/workerspool.h"
#include "pkg/pool/object_pool.h"
#include "querydata/parquet_writer.h"
#include "querydata/query_data.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/contracts/service_data.h"
#include "storage_service/client/client.h"

namespace quorb::sidecar::pipeline {

using contracts::ServiceDataFromTokenClaims;
using libs::base::MappedAllocator;
using libs::context::Context;
using querydata::QueryData;

// One batch: records in arrival order. Lists of many records are mapped
// apart from the allocator's arenas (see libs/base/mapped_allocator.h).
using Batch = std::vector<QueryData, MappedAllocator<QueryData>>;

// Gives the upload limiter back a flushed batch's length.
using UploadDecrement = std::function<void(int64_t)>;

using ParquetWriterFactory = std::function<Expected<std::shared_ptr<const querydata::QueryDataWriter>>()>;

// The room of the queue between `Write` and the batching loop: a fixed
// number of records, whatever the batch limits.
inline constexpr size_t kQueueSize = 5000;
// A new batch list reserves room for the batch limit, but never for more
// records than this (the limit is a setting).
inline constexpr size_t kMaxBatchReserve = 5000;
// The name of the upload workers' threads (and of the dispatch loop's),
// by which profilers and tools tell them from the host's threads.
inline constexpr char kUploadThreadName[] = "quorb-upload";

// What the options fill; the defaults are the pipeline's own.
struct Options {
  std::chrono::nanoseconds maxTime = std::chrono::seconds(5);
  int64_t maxCount = 5000;
  std::shared_ptr<const storage_service::client::Client> storageClient;
  std::shared_ptr<const libs::httplib::Doer> client;
  int64_t workersNum = 10;
  int64_t uploadChunkSize = 8388608;
  int64_t uploadMaxTries = 5;
  std::string env;
  UploadDecrement decr;
  bool nativeFormat = false;

  // Seams for tests and benchmarks; instance creation leaves them unset.
  libs::qov_time::Clock* clock = nullptr;  // the batch period's clock
  libs::gcs::Sleeper sleeper;              // the uploader's retry waits
  std::shared_ptr<const libs::gcs::GCSResumableUploader> uploader;  // replaces the made one
  ParquetWriterFactory newParquetWriter;   // replaces querydata::NewQueryDataWriter
};

using Option = std::function<void(Options&)>;

// The options of instance creation, in the order it passes them.
Option WithStorageClient(std::shared_ptr<const storage_service::client::Client> client);
Option WithHttpClient(std::shared_ptr<const libs::httplib::Doer> client);
Option WithEnv(std::string env);
Option WithWorkersNumber(int64_t n);
Option WithUploadMaxTries(int64_t n);
Option WithUploadChunkSize(int64_t n);
Option WithUploadDecrement(UploadDecrement decr);
Option WithNativeFormat(bool native);

// Seams for tests and benchmarks.
Option WithClock(libs::qov_time::Clock& clock);
Option WithSleeper(libs::gcs::Sleeper sleeper);
Option WithUploader(std::shared_ptr<const libs::gcs::GCSResumableUploader> uploader);
Option WithParquetWriterFactory(ParquetWriterFactory factory);

// Where a flush ended. Values are not written anywhere.
enum class FlushStep : int { kURL = 0, kEncode, kCompress, kUpload, kException };
inline constexpr int kFlushSteps = 5;

// The pipeline's own counts, for tests, benchmarks and reports. Records
// accepted = records still queued or batched + records handed to workers;
// every record handed to a worker ends in exactly one of uploaded, skipped
// or failed.
struct Counters {
  int64_t accepted = 0;         // records taken by Write
  int64_t batchesSent = 0;      // batches handed (or being handed) to the workers
  int64_t recordsSent = 0;
  int64_t batchesUploaded = 0;  // flushes that ended with a confirmed upload
  int64_t recordsUploaded = 0;
  int64_t batchesSkipped = 0;   // flushes skipped (no Parquet writer or storage client)
  int64_t recordsSkipped = 0;
  int64_t batchesFailed[kFlushSteps] = {};  // failed flushes by step
  int64_t recordsFailed[kFlushSteps] = {};
  int64_t recordsDecremented = 0;  // handed back to the upload limiter

  int64_t BatchesFailed() const;
  int64_t RecordsFailed() const;
};

class Pipeline final : public contracts::UploadPipeline {
 public:
  // Use New.
  Pipeline(Options options, std::shared_ptr<const libs::gcs::GCSResumableUploader> uploader);
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // contracts::QueryDataWriter: puts the record into the queue, waiting
  // while it holds kQueueSize records.
  void Write(QueryData&& record) override;
  // The same for each record, put into the queue together: the batching
  // loop is woken once for the lot rather than once per record.
  void WriteAll(std::span<QueryData* const> records, size_t& taken) override;

  // The batching loop: starts the dispatcher and its workers, then batches
  // until `ctx` ends; then waits for every worker and returns. `ctx` must
  // outlive the call. A second call logs and returns at once.
  void Run(const Context& ctx) override;

  // Takes "settings.querydata.batchMaxCount" and "batchMaxTime" when they
  // are present, above 0 and different from the current limit (each change
  // logged); anything else leaves the limits as they are. The new count
  // applies from the next record on, the new period from the next flush.
  // Never fails.
  Error OnSettingsUpdate(int64_t service_id, const contracts::ConfigPtr& config) override;

  // Stores the instance id that signed-URL requests state from then on.
  void OnInstanceIdUpdate(int64_t instance_id) override;

  // Flushes one batch to storage (what a worker runs for each batch).
  // Returns the failing step's error unchanged; a skipped flush is no
  // error. Gives the limiter back the batch length on every path.
  // `batch` is left as it was.
  Error flushToStorage(const Context& ctx, Batch& batch) { return flushToStorage(ctx, batch, false); }

  Counters Stats() const;
  // Records in the queue, not yet taken by the batching loop.
  size_t QueueLen() const { return queue.Len(); }

  int64_t MaxCount() const;
  std::chrono::nanoseconds MaxTime() const;
  int64_t InstanceID() const;
  const std::string& SchemaHash() const { return schemaHash; }
  int64_t WorkersNum() const { return workersNum; }

 private:
  struct Scratch;
  struct AtomicCounters;

  void processQueryData(const Context& ctx);
  void flushBatch(const Context& ctx, Batch batch);
  // As the public flushToStorage; with `give_back_encoded`, the records'
  // texts and maps go back to the threads that build records as soon as
  // the object is encoded (GiveBack), while they are still in this
  // thread's cache, rather than after the upload, and `batch` is left
  // empty on that path.
  Error flushToStorage(const Context& ctx, Batch& batch, bool give_back_encoded);
  Batch NewList();
  void Recycle(Batch batch);
  // Gives the storage of the records' count maps, then of their texts,
  // back to the threads that build records, and empties `batch`.
  static void GiveBack(Batch& batch);
  Error Fail(FlushStep step, int64_t records, Error err);

  mutable std::shared_mutex lock;  // guards maxTime, maxCount, instanceID
  std::shared_ptr<const libs::httplib::Doer> httpClient;
  std::shared_ptr<const storage_service::client::Client> storageClient;
  std::chrono::nanoseconds maxTime;
  int64_t maxCount;
  const std::string env;
  int64_t instanceID = 0;
  libs::workerspool::Chan<QueryData, MappedAllocator<QueryData>> queue;
  Batch inputs;  // the batch being filled: the batching loop's alone
  std::shared_ptr<const querydata::QueryDataWriter> pw;
  std::string schemaHash;
  std::shared_ptr<libs::workerspool::Chan<Batch>> work;
  const int64_t workersNum;
  std::unique_ptr<libs::workerspool::Dispatcher<Batch>> dispatcher;
  std::shared_ptr<const libs::gcs::GCSResumableUploader> uploader;
  const UploadDecrement uploadDecrement;
  const bool nativeFormat;

  libs::qov_time::Clock& clock_;
  std::atomic<bool> running_{false};
  std::unique_ptr<AtomicCounters> counters_;
  std::mutex spare_mu_;  // guards the recycled lists
  std::vector<Batch> spare_lists_;
  std::unique_ptr<pkg::pool::ObjectPool<Scratch>> scratch_;  // the workers' encoding buffers
};

// Makes a pipeline: the options' defaults, then each option in turn.
// Fails when the worker count or the upload chunk size is below 1, or when
// neither an HTTP client nor an uploader is given.
Expected<std::shared_ptr<Pipeline>> New(const std::vector<Option>& options);

}  // namespace quorb::sidecar::pipeline

#endif  // QUORB_SIDECAR_PIPELINE_PIPELINE_H_
