#include "querydata/spare_maps.h"

#include <array>
#include <mutex>
#include <utility>

namespace quorb::querydata {

namespace {

struct Stock {
  std::mutex mu;
  std::vector<Int32Map> maps;
};

// Never destroyed: upload workers may give maps back while the host exits.
Stock& TheStock() {
  static Stock& stock = *new Stock();
  return stock;
}

// A key string this long is not kept: a reused node keeps its capacity.
constexpr size_t kMaxSpareKeyBytes = 256;

bool WorthKeeping(const Int32Map& map) {
  if (map.size() > kMaxSpareEntries || map.bucket_count() > kMaxSpareBuckets) return false;
  if (map.empty() && map.bucket_count() <= 1) return false;  // holds no storage
  for (const auto& entry : map) {
    if (entry.first.capacity() > kMaxSpareKeyBytes) return false;
  }
  return true;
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
  thread_local std::vector<Int32Map*> kept;
  kept.clear();
  for (QueryData& r : records) {
    for (Int32Map* m : {&r.TypeCounts, &r.FieldCounts, &r.PathCounts}) {
      if (WorthKeeping(*m)) kept.push_back(m);
    }
  }
  if (kept.empty()) return;
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mu);
  for (Int32Map* m : kept) {
    if (stock.maps.size() >= kMaxSpareMaps) break;
    stock.maps.push_back(std::move(*m));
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
    maps_.push_back(std::move(stock.maps.back()));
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
