// Count maps of written records, kept for new records to reuse.
//
// A record's count maps ("type_counts", "field_counts", "path_counts") hold
// their keys and values in runs of their own (FlatTextMap): filled anew
// for every record, allocating those runs is most of what building a record
// allocates. Once a batch of records has been encoded, the upload pipeline
// gives their count maps back here (GiveBackCountMaps), and the thread that
// builds records fills its next records' maps from them (`SpareCountMaps`),
// reusing their storage.
//
// A map filled here lists its entries as a std::unordered_map sized with
// reserve() for them and given them in order does (FillInHashOrder): the
// order the records' maps have always had, so that the blocks written for
// a request stay the same bytes.
//
// Bounds: only maps of at most kMaxSpareEntries entries and
// kMaxSpareKeyBytes bytes of keys are kept (room for the paths of a large
// request: a dashboard query with its fragments counts about sixty),
// kMaxSpareMaps of them and about kMaxSpareMapBytes for the whole process
// (others are freed as before); a filler keeps at most kMaxFillerMaps
// maps. A batch gives back the maps of up to thousands of rows at once,
// which the next rows reuse; the stock is one of the pools that
// pkg::pool::ShedIdle empties once a backlog has ended.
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
inline constexpr size_t kMaxSpareKeyBytes = 16 * 1024;
inline constexpr size_t kMaxSpareMaps = 8192;
inline constexpr size_t kMaxSpareMapBytes = size_t{16} << 20;
inline constexpr size_t kMaxFillerMaps = 48;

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

  // Makes `map` hold exactly `entries` (each with `Key`, `Count` within
  // int32 and `KeyHash`, std::hash of the key; keys each once), in the
  // order of a std::unordered_map sized for them and given them in order;
  // the entries `map` held before are dropped. A map without storage of
  // its own takes a spare map's.
  template <class Entries>
  void Fill(Int32Map& map, const Entries& entries) {
    if (!entries.empty()) Begin(map);
    FillInHashOrder(
        map, entries, [](const auto& e) { return std::string_view(e.Key); },
        [](const auto& e) { return static_cast<int32_t>(e.Count); }, [](const auto& e) { return e.KeyHash; });
  }

  // Makes `map` hold the keys laid out in `text` and `ends` (as
  // FlatTextMap::AssignRuns takes them), in that order, the i-th with the
  // count `count(i)` (within int32); the entries `map` held before are
  // dropped. A map without storage of its own takes a spare map's.
  template <class Count>
  void FillRuns(Int32Map& map, std::string_view text, std::span<const uint32_t> ends, Count count) {
    if (!ends.empty()) Begin(map);
    map.AssignRuns(text, ends, [&count](size_t i) { return static_cast<int32_t>(count(i)); });
  }

  // Maps held (for tests).
  size_t MapsHeld() const { return maps_.size(); }

 private:
  void Begin(Int32Map& map);

  std::vector<Int32Map> maps_;
};

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_SPARE_MAPS_H_
