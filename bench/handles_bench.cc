// The handle lookups that every exported call makes, from several host
// threads at once.
#include <benchmark/benchmark.h>

#include "main/handles.h"
#include "sidecar/request_data.h"

namespace {

using quorb::main::Handle;

uint64_t SharedInstance() {
  static const uint64_t handle = quorb::main::NewHandle(std::make_unique<Handle>());
  return handle;
}

// Every thread looks up the same instance handle, as all host threads do
// for one gateway instance.
void BM_LookupInstanceSameHandle(benchmark::State& state) {
  const uint64_t handle = SharedInstance();
  for (auto _ : state) {
    auto found = quorb::main::LookupInstance(handle);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookupInstanceSameHandle)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A forwarded request: register, look up in process_response, dispose.
void BM_RequestHandleLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t h = quorb::main::NewHandle(std::shared_ptr<quorb::sidecar::RequestData>());
    auto found = quorb::main::LookupRequest(h);
    benchmark::DoNotOptimize(found);
    quorb::main::DisposeHandle(h);
  }
}
BENCHMARK(BM_RequestHandleLifecycle)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same as process_response makes it: the record taken for the response.
void BM_RequestHandleTakenForResponse(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t h = quorb::main::NewHandle(std::make_shared<quorb::sidecar::RequestData>());
    auto taken = quorb::main::TakeRequest(h);
    benchmark::DoNotOptimize(taken);
    quorb::main::DisposeHandle(h);
  }
}
BENCHMARK(BM_RequestHandleTakenForResponse)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
