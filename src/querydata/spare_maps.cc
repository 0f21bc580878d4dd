#include "querydata/spare_maps.h"

#include <array>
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

// A key string this long is not kept: a reused node keeps its capacity.
constexpr size_t kMaxSpareKeyBytes = 256;

// The heap bytes of `map`, about (its buckets, nodes and key strings), when
// it is worth keeping; 0 otherwise.
size_t WorthKeeping(const Int32Map& map) {
  if (map.size() > kMaxSpareEntries || map.bucket_count() > kMaxSpareBuckets) return 0;
  if (map.empty() && map.bucket_count() <= 1) return 0;  // holds no storage
  // A node: the next link, the entry and the cached hash.
  constexpr size_t kNodeBytes = sizeof(void*) + sizeof(Int32Map::value_type) + sizeof(size_t);
  size_t bytes = map.bucket_count() * sizeof(void*) + map.size() * kNodeBytes;
  for (const auto& entry : map) {
    if (entry.first.capacity() > kMaxSpareKeyBytes) return 0;
    if (entry.first.capacity() > std::string().capacity()) bytes += entry.first.capacity() + 1;
  }
  return bytes;
}

// The bucket count of a new map sized with reserve(n), for the sizes kept.
size_t NewMapBuckets(size_t n) {
  static const std::array<size_t, kMaxSpareEntries + 1> buckets = [] {
    std::array<size_t, kMaxSpareEntries + 1> out{};
    for (size_t i = 0; i <= kMaxSpareEntries; ++i) {
      Int32Map m;
      m.reserve(i);
      out[i] = m.bucket_count();
    }
    return out;
  }();
  return n < buckets.size() ? buckets[n] : 0;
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
    stock.maps.push_back(Stock::Kept{std::move(*m), bytes});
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

void SpareCountMaps::Keep(Int32Map& map) {
  while (!map.empty()) {
    Int32Map::node_type node = map.extract(map.begin());
    if (nodes_.size() < kMaxFillerNodes) nodes_.push_back(std::move(node));
  }
}

void SpareCountMaps::Begin(Int32Map& map, size_t n) {
  Keep(map);
  // An empty list leaves the map empty, whatever its buckets: an empty map
  // reads and encodes the same with any.
  if (n == 0) return;
  // A map without buckets of its own (a new one has a single built-in one)
  // takes a spare map's, preferably one of the size a new map would have.
  if (map.bucket_count() <= 1 && !maps_.empty()) {
    const size_t want = NewMapBuckets(n);
    size_t pick = maps_.size() - 1;
    for (size_t i = maps_.size(); i-- > 0;) {
      if (maps_[i].bucket_count() == want) {
        pick = i;
        break;
      }
    }
    if (pick + 1 != maps_.size()) std::swap(maps_[pick], maps_.back());
    Int32Map spare = std::move(maps_.back());
    maps_.pop_back();
    Keep(spare);
    map = std::move(spare);
  }
  // The bucket count a new map would have; the order in which the entries
  // are then added fixes the map's order.
  map.reserve(n);
}

void SpareCountMaps::Add(Int32Map& map, std::string_view key, int32_t count) {
  if (nodes_.empty()) {
    map.emplace(std::string(key), count);
    return;
  }
  Int32Map::node_type node = std::move(nodes_.back());
  nodes_.pop_back();
  node.key().assign(key);
  node.mapped() = count;
  map.insert(std::move(node));
}

}  // namespace quorb::querydata
