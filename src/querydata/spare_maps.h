// Count maps of written records, kept for new records to reuse.
//
// A record's count maps ("type_counts", "field_counts", "path_counts") hold
// a few entries each, and every entry is a node and often a key string of
// its own: filled anew for every record, they are most of what building a
// record allocates. Once a batch of records has been encoded, the upload
// pipeline gives their count maps back here (GiveBackCountMaps), and the
// thread that builds records fills its next records' maps from them
// (`SpareCountMaps`), reusing their bucket arrays, nodes and key strings.
//
// A map filled here is the same map, entry order included, as one newly
// made, sized with reserve() for its entries and given them in order: the
// encoders write entries in the map's order, so records and their encoded
// bytes do not depend on which maps were reused.
//
// Bounds: only maps of at most kMaxSpareEntries entries and
// kMaxSpareBuckets buckets are kept (room for the paths of a large
// request: a dashboard query with its fragments counts about sixty),
// kMaxSpareMaps of them and about kMaxSpareMapBytes for the whole process
// (others are freed as before); a filler keeps at most kMaxFillerMaps
// maps and kMaxFillerNodes loose nodes. A batch gives back the maps of up
// to thousands of rows at once, which the next rows reuse; the stock is
// one of the pools that pkg::pool::ShedIdle empties once a backlog has
// ended.
//
// Threads: GiveBackCountMaps may be called from any thread. A
// `SpareCountMaps` belongs to one thread.
#ifndef QUORB_QUERYDATA_SPARE_MAPS_H_
#define QUORB_QUERYDATA_SPARE_MAPS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "querydata/query_data.h"

namespace quorb::querydata {

inline constexpr size_t kMaxSpareEntries = 128;
inline constexpr size_t kMaxSpareBuckets = 257;
inline constexpr size_t kMaxSpareMaps = 8192;
inline constexpr size_t kMaxSpareMapBytes = size_t{16} << 20;
inline constexpr size_t kMaxFillerMaps = 48;
inline constexpr size_t kMaxFillerNodes = 256;

// Takes the count maps of `records` (which are left with empty ones) into
// the process's spare maps, as far as the bounds allow; one lock for all.
void GiveBackCountMaps(std::span<QueryData> records);

// The spare maps in the process's stock (for tests).
size_t SpareCountMapsKept();

// Fills count maps from spare ones.
class SpareCountMaps {
 public:
  // Moves spare maps from the process's stock into this filler's own, up
  // to its bound; one lock.
  void Restock();

  // Makes `map` hold exactly `entries` (each with `Key` and `Count`, keys
  // in ascending order and each once, counts within int32), as
  // `Int32Map m; m.reserve(n);` followed by m.emplace(Key, Count) for each
  // entry in order would; the entries `map` held before are dropped.
  template <class Entries>
  void Fill(Int32Map& map, const Entries& entries) {
    Begin(map, entries.size());
    for (const auto& e : entries) Add(map, e.Key, static_cast<int32_t>(e.Count));
  }

  // Maps and loose nodes held (for tests).
  size_t MapsHeld() const { return maps_.size(); }
  size_t NodesHeld() const { return nodes_.size(); }

 private:
  void Keep(Int32Map& map);
  void Begin(Int32Map& map, size_t n);
  void Add(Int32Map& map, std::string_view key, int32_t count);

  std::vector<Int32Map> maps_;
  std::vector<Int32Map::node_type> nodes_;
};

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_SPARE_MAPS_H_
