// What the engine benchmarks share: an instance over doubles whose
// records are dropped (by its post-processing workers, or, drained, by
// consumer threads that take them off the queue untouched so that host
// threads never wait for the workers), and one request through the
// boundary as a host makes it.
#ifndef QUORB_BENCH_ENGINE_HOST_H_
#define QUORB_BENCH_ENGINE_HOST_H_

#include <atomic>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "querydata/spare_maps.h"
#include "querydata/spare_records.h"
#include "sidecar/engine.h"
#include "testutil/doubles/doubles.h"

namespace quorb::bench {

// A pipeline that drops every record: the workers' cost is paid, nothing
// is kept. It takes each record as the upload pipeline does, so the record
// ends on the worker that wrote it, not on the host thread that disposes of
// the request handle last.
// With `recycle`, the record's count maps and texts go back to the spare
// stores, as the upload pipeline gives back those of the batches it has
// encoded, instead of being freed.
class DroppingPipeline final : public sidecar::contracts::UploadPipeline {
 public:
  explicit DroppingPipeline(bool recycle = false) : recycle_(recycle) {}
  void Write(querydata::QueryData&& record) override {
    querydata::QueryData taken(std::move(record));
    if (recycle_) {
      querydata::GiveBackCountMaps(std::span<querydata::QueryData>(&taken, 1));
      querydata::GiveBackRecords(std::span<querydata::QueryData>(&taken, 1));
    }
    written.fetch_add(1, std::memory_order_relaxed);
  }
  Error OnSettingsUpdate(int64_t, const sidecar::contracts::ConfigPtr&) override { return {}; }
  void OnInstanceIdUpdate(int64_t) override {}
  void Run(const sidecar::contracts::Context&) override {}
  std::atomic<uint64_t> written{0};

 private:
  bool recycle_;
};

// The drained variant's consumers, and how many records each takes from
// the queue at once (fewer when fewer wait).
inline constexpr int kConsumers = 2;
inline constexpr size_t kConsumerBatch = 32;

// An instance with the settings `info`, two post-processing workers and a
// queue of 5,000 records; callers' tokens verify with `secret` (none when
// empty). `drained`: its workers are stopped and kConsumers threads drop
// every queued record until `consumers` ends (never, in practice: they live
// for the process, like the instance). Aborts when the instance cannot be
// made: a benchmark has nothing to measure then.
inline uint64_t StartEngine(const sidecar::contracts::ServiceInfo& info, std::string_view secret, bool drained,
                            const std::shared_ptr<DroppingPipeline>& pipeline,
                            const libs::context::ContextPtr& consumers) {
  auto manager = std::make_shared<testutil::doubles::FakeManager>();
  main::EngineChecks checks = main::NewEngineChecks();
  if (checks.on_settings(1, info.Info)) std::abort();
  manager->Publish(info);
  auto config = std::make_shared<sidecar::config::SidecarConfig>();
  config->PostProcess.QueueBuffer = 5000;
  config->PostProcess.WorkerCount = 2;
  if (!secret.empty()) config->SidecarJWTSecret = std::string(secret);
  if (const char* bytes = std::getenv("QUORB_QUERY_CACHE_BYTES")) config->QueryCacheBytes = std::atoll(bytes);
  auto handle = main::NewInstance(config, checks, {.manager = manager, .pipeline = pipeline},
                                  libs::context::Background());
  if (!handle) std::abort();
  if (drained) {
    main::StopInstance(*handle);
    sidecar::Sidecar* engine = (*main::LookupInstance(*handle))->sidecar.get();
    for (int i = 0; i < kConsumers; ++i) {
      std::thread([engine, ctx = consumers] {
        std::vector<std::shared_ptr<sidecar::RequestData>> taken;
        taken.reserve(kConsumerBatch);
        while (engine->TakeQueued(*ctx, kConsumerBatch, taken) > 0) taken.clear();
      }).detach();
    }
  }
  return *handle;
}

// The request headers a gateway hands over for a caller's bearer token.
inline std::string BearerHeaders(std::string_view token) {
  return R"({"Authorization":"Bearer )" + std::string(token) +
         R"(","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})";
}

// One request through the boundary as a host makes it: process_request,
// and for a forwarded request process_response with `response` and
// disposeHandle; every buffer freed. Returns whether it was forwarded.
inline bool RequestPair(uint64_t instance, std::string_view headers, std::string_view request,
                        std::string_view response) {
  void *o1 = nullptr, *o2 = nullptr, *r = nullptr;
  int64_t l1 = 0, l2 = 0, rl = 0;
  const uint64_t h = main::ProcessRequest(instance, headers.data(), static_cast<int64_t>(headers.size()),
                                          request.data(), static_cast<int64_t>(request.size()), &o1, &l1, &o2, &l2);
  if (h != 0) {
    main::ProcessResponse(instance, h, response.data(), static_cast<int64_t>(response.size()), &r, &rl);
    main::DisposeHandle(h);
  }
  std::free(o1);
  std::free(o2);
  std::free(r);
  return h != 0;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_ENGINE_HOST_H_
