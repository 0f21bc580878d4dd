#include "querydata/spare_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/pool/object_pool.h"

namespace quorb::querydata {
namespace {

struct SpareEntry {
  SpareEntry(std::string_view key, int64_t count)
      : Key(key), Count(count), KeyHash(std::hash<std::string_view>()(key)) {}
  std::string_view Key;
  int64_t Count;
  size_t KeyHash;
};

using SpareEntries = std::vector<SpareEntry>;
using Ordered = std::vector<std::pair<std::string, int32_t>>;

// The entries of a map in its own order: the order encoders write.
template <class Map>
Ordered EntryOrder(const Map& map) {
  Ordered out;
  for (const auto& [k, v] : map) out.emplace_back(std::string(k), v);
  return out;
}

// The entries as a hash map sized for them lists them: the order records'
// maps have always had.
std::unordered_map<std::string, int32_t> HashMap(const SpareEntries& entries) {
  std::unordered_map<std::string, int32_t> out;
  out.reserve(entries.size());
  for (const SpareEntry& e : entries) out.emplace(std::string(e.Key), static_cast<int32_t>(e.Count));
  return out;
}

// A map as a record got it before reuse: new, entries in order.
Int32Map NewMap(const SpareEntries& entries) {
  Int32Map out;
  for (const SpareEntry& e : entries) out.Append(e.Key, static_cast<int32_t>(e.Count));
  return out;
}

// `n` ascending keys, some past the length strings hold in place.
SpareEntries Keys(size_t n, std::vector<std::string>& storage) {
  storage.clear();
  for (size_t i = 0; i < n; ++i) {
    std::string key = "data.k" + std::to_string(100 + i);
    if (i % 3 == 1) key += ".a.much.longer.path.name";
    storage.push_back(std::move(key));
  }
  std::sort(storage.begin(), storage.end());
  SpareEntries out;
  for (size_t i = 0; i < n; ++i) out.push_back(SpareEntry{storage[i], static_cast<int64_t>(i + 1)});
  return out;
}

// Empties the process's stock, so that a test starts from none.
void DrainStock() {
  while (SpareCountMapsKept() > 0) {
    SpareCountMaps sink;
    sink.Restock();
  }
}

TEST(SpareCountMaps, FilledMapsMatchNewOnesEntryOrderIncluded) {
  DrainStock();
  // Sizes around the bucket counts a hash map picks, in an order that
  // makes the reused maps shrink and grow; each size filled twice in a row
  // too.
  const std::vector<size_t> sizes = {5, 5, 1, 13, 2, 12, 0, 14, 3, 32, 4, 11, 7, 40, 6, 1, 25, 8, 60, 3, 128, 9};
  SpareCountMaps filler;
  std::vector<std::string> storage;
  std::vector<QueryData> records(3);
  for (size_t round = 0; round < sizes.size(); ++round) {
    const SpareEntries entries = Keys(sizes[round], storage);
    const Ordered want = EntryOrder(HashMap(entries));
    // A new record's map, a map that holds other entries, and the same map
    // filled again.
    QueryData& r = records[round % records.size()];
    filler.Fill(r.TypeCounts, entries);
    std::vector<std::string> other;
    Int32Map held = NewMap(Keys((round * 7) % 20, other));
    filler.Fill(held, entries);
    Int32Map again;
    filler.Fill(again, entries);
    filler.Fill(again, entries);
    for (const Int32Map* got : {&r.TypeCounts, &held, &again}) {
      EXPECT_EQ(EntryOrder(*got), want) << "size " << sizes[round] << " round " << round;
    }
    // Written out: the maps come back for the next rounds.
    GiveBackCountMaps(records);
    EXPECT_EQ(r.TypeCounts.empty(), entries.size() <= kMaxSpareEntries) << "size " << sizes[round];
    filler.Restock();
  }
  EXPECT_GT(filler.MapsHeld(), 0u);
}

// A small map, and one of the paths a large request counts (a dashboard
// query with its fragments counts about sixty): the next record's map is
// filled in the storage of the one given back.
TEST(SpareCountMaps, FillReusesTheStorage) {
  for (const size_t size : {6, 60}) {
    DrainStock();
    std::vector<std::string> storage;
    const SpareEntries entries = Keys(size, storage);
    std::vector<QueryData> records(1);
    SpareCountMaps filler;
    filler.Fill(records[0].PathCounts, entries);
    const char* const keys = records[0].PathCounts.KeyBytes().data();
    const int32_t* const values = records[0].PathCounts.Values().data();
    const size_t bytes = records[0].PathCounts.RetainedBytes();
    GiveBackCountMaps(records);
    ASSERT_EQ(SpareCountMapsKept(), 1u) << "size " << size;
    filler.Restock();
    EXPECT_EQ(SpareCountMapsKept(), 0u);
    QueryData next;
    filler.Fill(next.PathCounts, entries);
    EXPECT_EQ(EntryOrder(next.PathCounts), EntryOrder(HashMap(entries)));
    EXPECT_EQ(next.PathCounts.KeyBytes().data(), keys) << "size " << size;
    EXPECT_EQ(next.PathCounts.Values().data(), values) << "size " << size;
    EXPECT_EQ(next.PathCounts.RetainedBytes(), bytes) << "size " << size;
  }
}

TEST(GiveBackCountMaps, KeepsOnlySmallMapsUpToTheBound) {
  DrainStock();
  std::vector<std::string> storage;
  std::vector<QueryData> records(2);
  records[0].TypeCounts = NewMap(Keys(kMaxSpareEntries, storage));      // kept
  std::vector<std::string> more;
  records[0].FieldCounts = NewMap(Keys(kMaxSpareEntries + 1, more));     // too many entries
  const std::string long_key(kMaxSpareKeyBytes + 1, 'k');
  records[0].PathCounts = NewMap({SpareEntry{long_key, 1}});             // too many key bytes
  records[1].TypeCounts.reserve(kMaxSpareEntries * 32, 64);             // too much room
  // records[1]'s other maps are new and empty: nothing to keep.
  GiveBackCountMaps(records);
  EXPECT_EQ(SpareCountMapsKept(), 1u);
  EXPECT_TRUE(records[0].TypeCounts.empty());
  EXPECT_EQ(records[0].FieldCounts.size(), kMaxSpareEntries + 1);
  EXPECT_EQ(records[0].PathCounts.size(), 1u);

  // The stock never holds more than its bound.
  std::vector<QueryData> many(kMaxSpareMaps);
  for (QueryData& r : many) {
    r.TypeCounts = NewMap({SpareEntry{"a", 1}});
    r.FieldCounts = NewMap({SpareEntry{"b", 1}});
  }
  GiveBackCountMaps(many);
  EXPECT_EQ(SpareCountMapsKept(), kMaxSpareMaps);
  SpareCountMaps filler;
  filler.Restock();
  EXPECT_EQ(filler.MapsHeld(), kMaxFillerMaps);
  EXPECT_EQ(SpareCountMapsKept(), kMaxSpareMaps - kMaxFillerMaps);
}

// The stock weighs the maps it keeps, and maps taken out make room again:
// rounds of a batch's maps, much more than its byte bound in all, are each
// kept alike. ShedIdle leaves the newest maps it is asked to keep, and the
// room of those it freed.
TEST(GiveBackCountMaps, TheByteBoundCountsWhatIsKeptNow) {
  DrainStock();
  std::vector<std::string> storage;
  for (size_t i = 0; i < kMaxSpareEntries; ++i) storage.push_back(std::string(100, 'k') + std::to_string(100 + i));
  SpareEntries entries;
  for (const std::string& key : storage) entries.push_back(SpareEntry{key, 1});
  const auto give_back = [&entries](size_t n) {
    std::vector<QueryData> records(n);
    for (QueryData& r : records) r.TypeCounts = NewMap(entries);
    GiveBackCountMaps(records);
  };
  constexpr size_t kBatch = 3000;
  give_back(kBatch);
  const size_t fit = SpareCountMapsKept();
  ASSERT_GT(fit, 0u);
  ASSERT_LT(fit, std::min(kBatch, kMaxSpareMaps));  // the bytes bind
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    DrainStock();
    give_back(kBatch);
    EXPECT_EQ(SpareCountMapsKept(), fit);
  }

  struct Case {
    const char* name;
    size_t given;
    size_t keep;
    size_t want_kept;
  };
  const Case cases[] = {
      {"keep none", 10, 0, 0},
      {"keep some", 10, 4, 4},
      {"keep more than there are", 3, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainStock();
    give_back(c.given);
    pkg::pool::ShedIdle(c.keep);
    EXPECT_EQ(SpareCountMapsKept(), c.want_kept);
    give_back(kBatch);
    EXPECT_EQ(SpareCountMapsKept(), fit);
  }
  DrainStock();
}

}  // namespace
}  // namespace quorb::querydata
