#include "querydata/spare_maps.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/mapped_allocator.h"
#include "pkg/pool/object_pool.h"

namespace quorb::querydata {

namespace {

// The process's stock, one of the pools that pkg::pool::ShedIdle empties
// once a backlog has ended: a batch's maps come back together, three for
// each of up to thousands of rows.
// The list is reserved for the bound at once, from a mapping of its own
// (libs::base::MappedAllocator): pages are resident only as far as it was
// filled, it never moves, and freeing it (ShedIdle) leaves malloc's
// thresholds as they were.
class Stock final : private pkg::pool::internal::Shedding {
 public:
  struct Kept {
    Int32Map map;
    size_t bytes;  // what it holds on the heap, about
  };
  using List = std::vector<Kept, libs::base::MappedAllocator<Kept>>;

  Stock() {
    maps.reserve(kMaxSpareMaps);
    Register();
  }
  ~Stock() { Unregister(); }

  std::mutex mu;
  List maps;        // the most recently given back last
  size_t bytes = 0;  // of `maps`

 private:
  size_t ShedIdleObjects(size_t keep) override {
    List shed;
    shed.reserve(kMaxSpareMaps);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (maps.size() <= keep) return 0;
      pkg::pool::internal::MoveOutOldest(maps, maps.size() - keep, shed);  // Restock takes from the back
      for (const Kept& k : shed) bytes -= k.bytes;
    }
    return shed.size();  // freed here, outside the lock
  }
};

// Never destroyed: upload workers may give maps back while the host exits.
Stock& TheStock() {
  static Stock& stock = *new Stock();
  return stock;
}

// What a map within the bounds may hold on the heap: its key text, and its
// lists of key ends and values (and a lookup index) with room to spare.
constexpr size_t kMaxKeptBytes = kMaxSpareKeyBytes + 1 + 4 * kMaxSpareEntries * (sizeof(uint32_t) + sizeof(int32_t));

// The heap bytes of `map` when it is worth keeping (it holds storage,
// within the bounds); 0 otherwise.
size_t WorthKeeping(const Int32Map& map) {
  if (map.size() > kMaxSpareEntries || map.KeyBytes().size() > kMaxSpareKeyBytes) return 0;
  const size_t bytes = map.RetainedBytes();
  return bytes <= kMaxKeptBytes ? bytes : 0;
}

}  // namespace

void GiveBackCountMaps(std::span<QueryData> records) {
  // Chosen before the lock: the checks read every key.
  thread_local std::vector<std::pair<Int32Map*, size_t>> kept;
  kept.clear();
  for (QueryData& r : records) {
    for (Int32Map* m : {&r.TypeCounts, &r.FieldCounts, &r.PathCounts}) {
      if (const size_t bytes = WorthKeeping(*m)) kept.emplace_back(m, bytes);
    }
  }
  if (kept.empty()) return;
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mu);
  for (const auto& [m, bytes] : kept) {
    if (stock.maps.size() >= kMaxSpareMaps || bytes > kMaxSpareMapBytes - stock.bytes) break;
    m->clear();
    stock.maps.push_back(Stock::Kept{std::move(*m), bytes});
    *m = Int32Map();
    stock.bytes += bytes;
  }
}

size_t SpareCountMapsKept() {
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mu);
  return stock.maps.size();
}

void SpareCountMaps::Restock() {
  if (maps_.size() >= kMaxFillerMaps) return;
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mu);
  while (maps_.size() < kMaxFillerMaps && !stock.maps.empty()) {
    maps_.push_back(std::move(stock.maps.back().map));
    stock.bytes -= stock.maps.back().bytes;
    stock.maps.pop_back();
  }
}

void SpareCountMaps::Begin(Int32Map& map) {
  if (map.RetainedBytes() > 0 || maps_.empty()) return;
  map = std::move(maps_.back());
  maps_.pop_back();
}

}  // namespace quorb::querydata
