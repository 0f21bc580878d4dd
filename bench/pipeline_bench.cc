// The upload pipeline: the cost of `Write` on the request path, and records
// per second from `Write` to the end of their flush.
//
//   BM_Write            Write of a small record while the loop drains the
//                       queue (flushes skipped), on 1 and 8 threads; p99 of
//                       single calls
//   BM_EndToEnd         realistic records (the shared generator) or small
//                       ones through batching, encoding, compression and an
//                       uploader that answers at once: Native+S2 and
//                       Parquet+gzip, 1 and 4 producers; heap allocations
//                       per record
//   BM_Resident         resident memory after 10^6 and 10^7 small records
//   BM_CreateDefaults   uploaded and skipped records per second under
//                       instance creation's limit and period
//   BM_Loopback         the same through libcurl into the devplane's cloud
//                       storage (discarding), with the storage service's
//                       signed URLs: 10 workers, batches of 5000, no limit
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "config_service/config.h"
#include "gattrel/client/gql_client.h"
#include "libs/log/log_test_hooks.h"
#include "libs/ratelimiter/concurrency.h"
#include "querydata/querydatatest/records.h"
#include "resident.h"
#include "sidecar/pipeline/pipeline.h"
#include "testutil/devplane.h"

namespace {

namespace context = quorb::libs::context;
namespace gcs = quorb::libs::gcs;
namespace pipeline = quorb::sidecar::pipeline;
namespace sc = quorb::storage_service::client;
using quorb::Error;
using quorb::querydata::QueryData;

// Benchmarks measure the pipeline, not the console.
struct QuietLog {
  QuietLog() : scoped(Config(), &sink) {}
  static quorb::libs::log::Config Config() {
    quorb::libs::log::Config c;
    c.LogLevel = "error";
    return c;
  }
  quorb::libs::log::test_hooks::DiscardSink sink;
  quorb::libs::log::test_hooks::ScopedLogger scoped;
};

class InstantStorage final : public sc::Client {
 public:
  sc::Result<sc::ConfigURLResponse> ConfigURL(const context::Context&) const override { return {}; }
  sc::Result<sc::QueryDataURLResponse> QueryDataURL(const context::Context&, int64_t, const sc::QueryDataStat&) const override {
    sc::Result<sc::QueryDataURLResponse> r;
    r.Response.emplace().QueryData = sc::QueryDataURLQueryData{"http://storage.invalid/o?X-Goog-Signature=s", "o"};
    return r;
  }
};

class DiscardUploader final : public gcs::GCSResumableUploader {
 public:
  Error Upload(const context::Context&, std::string_view object, std::string_view, const sc::QueryDataStat&) const override {
    bytes.fetch_add(static_cast<int64_t>(object.size()), std::memory_order_relaxed);
    return {};
  }
  Error UploadFakeGCS(const context::Context& c, std::string_view o, std::string_view u,
                      const sc::QueryDataStat& s) const override {
    return Upload(c, o, u, s);
  }
  mutable std::atomic<int64_t> bytes{0};
};

quorb::sidecar::contracts::ConfigPtr Limits(int64_t count) {
  auto c = std::make_shared<quorb::config_service::Config>();
  c->Settings.emplace().Querydata.emplace().BatchMaxCount = count;
  return c;
}

// A running pipeline, stopped and joined when destroyed.
struct Running {
  explicit Running(std::vector<pipeline::Option> options, int64_t batch = 5000) {
    p = *pipeline::New(options);
    if (p->OnSettingsUpdate(1, Limits(batch))) std::abort();
    loop = std::thread([this] { p->Run(*ctx); });
  }
  ~Running() {
    ctx->Cancel();
    loop.join();
  }
  void WaitFlushed(int64_t total) const {
    while (true) {
      const pipeline::Counters c = p->Stats();
      if (c.recordsUploaded + c.recordsSkipped + c.RecordsFailed() >= total) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  context::ContextPtr ctx = context::WithCancel(context::Background());
  std::shared_ptr<pipeline::Pipeline> p;
  std::thread loop;
};

// ---------------------------------------------------------------------------

Running* write_pipeline = nullptr;
QuietLog* quiet = nullptr;

void BM_Write(benchmark::State& state) {
  if (state.thread_index() == 0) {
    quiet = new QuietLog();
    // No storage client: flushes are skipped, so the loop drains at once.
    write_pipeline = new Running({pipeline::WithUploader(std::make_shared<DiscardUploader>())});
  }
  std::vector<int64_t> sample;
  sample.reserve(1 << 16);
  uint64_t n = 0;
  for (auto _ : state) {
    QueryData r;
    r.TraceID = "trace";
    if ((n++ & 63) == 0 && sample.size() < sample.capacity()) {
      const auto t0 = std::chrono::steady_clock::now();
      write_pipeline->p->Write(std::move(r));
      sample.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    } else {
      write_pipeline->p->Write(std::move(r));
    }
  }
  if (!sample.empty()) {
    std::sort(sample.begin(), sample.end());
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(sample[sample.size() * 99 / 100]),
                                                  benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete write_pipeline;
    delete quiet;
  }
}
BENCHMARK(BM_Write)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------

const std::vector<QueryData>& Realistic() {
  static const std::vector<QueryData> batch = quorb::querydata::querydatatest::BenchBatch(5000);
  return batch;
}

// Records with a trace id, an operation and a short query only: what the
// pipeline itself costs when encoding is cheap.
const std::vector<QueryData>& Small() {
  static const std::vector<QueryData> batch = [] {
    std::vector<QueryData> out(5000);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].TraceID = "trace-" + std::to_string(i);
      out[i].OperationName = "op";
      out[i].QueryInput = "{ a }";
    }
    return out;
  }();
  return batch;
}

// Writes `total` copies of `records` from `producers` threads and waits
// until all are flushed; the copies are made before the clock runs.
void Drive(benchmark::State& state, Running& run, int64_t total, int producers,
           const std::vector<QueryData>& records = Realistic()) {
  int64_t flushed = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<QueryData>> parts(producers);
    for (int64_t i = 0; i < total; ++i) parts[i % producers].push_back(records[i % records.size()]);
    const uint64_t before = quorb::bench::AllocationCount();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (auto& part : parts) {
      threads.emplace_back([&run, &part] {
        for (QueryData& r : part) run.p->Write(std::move(r));
      });
    }
    for (std::thread& t : threads) t.join();
    flushed += total;
    run.WaitFlushed(flushed);
    state.PauseTiming();
    allocations += quorb::bench::AllocationCount() - before;
    parts.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(flushed);
  state.counters["allocs_per_record"] = static_cast<double>(allocations) / static_cast<double>(flushed);
  const pipeline::Counters c = run.p->Stats();
  state.counters["failed"] = static_cast<double>(c.RecordsFailed());
}

void BM_EndToEnd(benchmark::State& state) {
  QuietLog q;
  const bool native = state.range(0) == 1;
  const int producers = static_cast<int>(state.range(1));
  const bool small = state.range(2) == 1;
  Running run({pipeline::WithStorageClient(std::make_shared<InstantStorage>()),
               pipeline::WithUploader(std::make_shared<DiscardUploader>()), pipeline::WithNativeFormat(native)});
  state.SetLabel(std::string(native ? "native+s2" : "parquet+gzip") + (small ? " small" : " realistic"));
  Drive(state, run, small ? 500'000 : 50'000, producers, small ? Small() : Realistic());
}
BENCHMARK(BM_EndToEnd)
    ->ArgsProduct({{1, 0}, {1, 4}, {0, 1}})
    ->ArgNames({"native", "producers", "small"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory after 10^6 and after 10^7 small records through the
// in-process pipeline: the steady state must not grow with the count.
void BM_Resident(benchmark::State& state) {
  QuietLog q;
  Running run({pipeline::WithStorageClient(std::make_shared<InstantStorage>()),
               pipeline::WithUploader(std::make_shared<DiscardUploader>()), pipeline::WithNativeFormat(true)});
  const int64_t total = state.range(0);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&run, total] {
        for (int64_t i = 0; i < total / 4; ++i) {
          QueryData r;
          r.TraceID = "trace";
          r.QueryInput = "{ a }";
          run.p->Write(std::move(r));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    run.WaitFlushed(total);
  }
  state.SetItemsProcessed(total);
  state.counters["rss_mib"] = quorb::bench::ResidentMiB();
}
BENCHMARK(BM_Resident)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Instance creation's defaults: an upload limit of 1000 and the 5 s period.
// 10,000 records a second are offered for 15 s; each takes a slot of the
// limiter or is skipped, as the engine does. About 1000 records leave per
// period, so about 200 a second get through and the rest are skipped.
void BM_CreateDefaults(benchmark::State& state) {
  QuietLog q;
  auto limiter = std::make_shared<quorb::libs::ratelimiter::ConcurrencyInMemoryLimiter>(1000);
  Running run({pipeline::WithStorageClient(std::make_shared<InstantStorage>()),
               pipeline::WithUploader(std::make_shared<DiscardUploader>()), pipeline::WithNativeFormat(true),
               pipeline::WithUploadDecrement([limiter](int64_t n) { limiter->Decr(n); })});
  constexpr int kSeconds = 15;
  int64_t offered = 0, skipped = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < 10'000 * kSeconds; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(100 * i));
      ++offered;
      if (!limiter->Incr()) {
        ++skipped;
        continue;
      }
      QueryData r;
      r.TraceID = "trace";
      run.p->Write(std::move(r));
    }
  }
  state.counters["offered_per_s"] = static_cast<double>(offered) / kSeconds;
  state.counters["uploaded_per_s"] = static_cast<double>(run.p->Stats().recordsUploaded) / kSeconds;
  state.counters["skipped_per_s"] = static_cast<double>(skipped) / kSeconds;
  state.counters["admitted_per_s"] = static_cast<double>(offered - skipped) / kSeconds;
}
BENCHMARK(BM_CreateDefaults)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------

void BM_Loopback(benchmark::State& state) {
  QuietLog q;
  const bool native = state.range(0) == 1;
  auto plane = quorb::testutil::Devplane::Start();
  plane->SetState("cloudstorage", R"({"discard":true})");
  auto gql = quorb::gattrel::client::NewGQLClient(
      plane->URL("/query"), quorb::gattrel::client::NewServiceHttpClient("storage-token", "bench"));
  auto http = std::make_shared<quorb::libs::httplib::Client>(
      quorb::libs::httplib::NewCustomHeadersTransport({{"Quorb-Client-Version", "bench"}}));
  Running run({pipeline::WithStorageClient(sc::NewClient(gql)), pipeline::WithHttpClient(http),
               pipeline::WithWorkersNumber(10), pipeline::WithNativeFormat(native)});
  state.SetLabel(native ? "native+s2" : "parquet+gzip");
  Drive(state, run, 200'000, 4);
  const auto objects = plane->State("cloudstorage").Find("objects")->AsArray();
  int64_t confirmed = 0;
  for (const auto& o : objects) confirmed += o.Find("complete")->AsBool() ? 1 : 0;
  state.counters["objects"] = static_cast<double>(confirmed);
}
BENCHMARK(BM_Loopback)->Arg(1)->Arg(0)->ArgName("native")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
