// Costs of the concurrent map on the paths of the handle registry: loads of
// established keys from several host threads, and store/delete of fresh
// keys (one request record registered and removed per request).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/syncg/map.h"

namespace {

using quorb::libs::syncg::Map;

constexpr uint64_t kEstablished = 1024;

Map<uint64_t, std::shared_ptr<int>>& Registry() {
  static auto* m = [] {
    auto* map = new Map<uint64_t, std::shared_ptr<int>>();
    for (uint64_t k = 1; k <= kEstablished; ++k) map->Store(k, std::make_shared<int>(static_cast<int>(k)));
    return map;
  }();
  return *m;
}

// Every thread loads the same key: all contend on one shard's lock.
void BM_LoadSameKey(benchmark::State& state) {
  auto& m = Registry();
  for (auto _ : state) {
    auto v = m.Load(42);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LoadSameKey)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same with a plain value, so that only the map's own cost shows (a
// std::shared_ptr value adds its shared reference count).
void BM_LoadSameKeyPlainValue(benchmark::State& state) {
  static auto* m = [] {
    auto* map = new Map<uint64_t, uint64_t>();
    for (uint64_t k = 1; k <= kEstablished; ++k) map->Store(k, k);
    return map;
  }();
  for (auto _ : state) {
    auto v = m->Load(42);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LoadSameKeyPlainValue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Every thread loads its own established key, as host threads do with the
// handles of their own requests.
void BM_LoadOwnKey(benchmark::State& state) {
  auto& m = Registry();
  const uint64_t key = 1 + static_cast<uint64_t>(state.thread_index()) * 97 % kEstablished;
  for (auto _ : state) {
    auto v = m.Load(key);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LoadOwnKey)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Store then delete of a key never used before.
void BM_StoreDeleteFreshKey(benchmark::State& state) {
  static std::atomic<uint64_t> next{1u << 20};
  auto& m = Registry();
  auto value = std::make_shared<int>(1);
  for (auto _ : state) {
    uint64_t key = next.fetch_add(1, std::memory_order_relaxed);
    m.Store(key, value);
    m.Delete(key);
  }
}
BENCHMARK(BM_StoreDeleteFreshKey)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
