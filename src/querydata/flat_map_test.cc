#include "querydata/flat_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorb::querydata {
namespace {

using Entries = std::vector<std::pair<std::string, int64_t>>;

template <class Map>
Entries InOrder(const Map& map) {
  Entries out;
  for (const auto& [k, v] : map) out.emplace_back(std::string(k), v);
  return out;
}

// `n` distinct keys of mixed lengths, from `seed`.
std::vector<std::string> Keys(size_t n, uint64_t seed) {
  std::vector<std::string> out;
  uint64_t x = seed;
  while (out.size() < n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string key = "data.f" + std::to_string(x >> 40);
    if ((x >> 20) % 3 == 0) key += ".a.much.longer.path.than.most";
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

// Records' maps list their entries as hash maps sized for them did: for
// every size (bucket counts change between them) and in the order the
// entries are given, ascending or not.
TEST(FlatTextMap, FillInHashOrderListsAsAHashMap) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  sizes.push_back(1000);
  FlatTextMap<int32_t> map;  // reused throughout, as a record's is
  for (const size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys = Keys(n, n);
    if (n % 2 == 0) std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::string, int32_t>> entries;
    for (size_t i = 0; i < n; ++i) entries.emplace_back(keys[i], static_cast<int32_t>(i) - 7);
    std::unordered_map<std::string, int32_t> want;
    want.reserve(n);
    for (const auto& [k, v] : entries) want.emplace(k, v);
    FillInHashOrder(
        map, entries, [](const auto& e) { return std::string_view(e.first); }, [](const auto& e) { return e.second; });
    ASSERT_EQ(InOrder(map), InOrder(want));
  }
  // From a sorted map, as the response's times come.
  const std::map<std::string, int64_t, std::less<>> times = {{"query", 9}, {"query.me", 4}, {"query.me.id", 1}};
  FlatTextMap<int64_t> filled;
  FillInHashOrder(
      filled, times, [](const auto& e) { return std::string_view(e.first); }, [](const auto& e) { return e.second; });
  std::unordered_map<std::string, int64_t> want;
  want.reserve(times.size());
  for (const auto& [k, v] : times) want.emplace(k, v);
  EXPECT_EQ(InOrder(filled), InOrder(want));
}

// Adding looks keys up by a scan and, past 16 entries, through the index,
// which appends keep; const lookups find the same with or without it.
TEST(FlatTextMap, KeysStayUniqueAndFound) {
  FlatTextMap<int64_t> map;
  const std::vector<std::string> keys = Keys(200, 38);
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i % 3 == 0) {
        map.Append(keys[i], 1);
      } else {
        map[keys[i]] += 1;
      }
      // Every key so far, again: none is added twice.
      if (i % 17 == 0) {
        for (size_t j = 0; j <= i; ++j) ASSERT_FALSE(map.try_emplace(keys[j]).second) << i << " " << j;
      }
      ASSERT_EQ(map.size(), i + 1);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(map.at(keys[i]), 1) << keys[i];
      ASSERT_EQ(map.find(keys[i]).Index(), i);
    }
    EXPECT_EQ(map.count("data.absent"), 0u);
    EXPECT_EQ(map.find("data.absent"), map.end());
    EXPECT_FALSE(map.emplace(keys[5], 9).second);
    EXPECT_EQ(map.at(keys[5]), 1);
    // Emptied, the map keeps its storage and starts over without an index.
    const size_t bytes = map.RetainedBytes();
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.count(keys[0]), 0u);
    EXPECT_GE(map.RetainedBytes(), bytes - 64 * 4 * 8);
  }
  try {
    (void)map.at("data.absent");
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "FlatTextMap::at: no such key");
  }
}

TEST(FlatTextMap, EqualityIgnoresOrder) {
  struct Case {
    std::string_view name;
    FlatTextMap<int32_t> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same entries, other order", {{"x", 1}, {"y", 2}}, {{"y", 2}, {"x", 1}}, true},
      {"a value differs", {{"x", 1}, {"y", 2}}, {{"x", 1}, {"y", 3}}, false},
      {"a key differs", {{"x", 1}}, {{"z", 1}}, false},
      {"one more entry", {{"x", 1}}, {{"x", 1}, {"y", 2}}, false},
      {"empty key", {{"", 0}}, {{"", 0}}, true},
      {"keys that join alike", {{"ab", 1}, {"c", 2}}, {{"a", 1}, {"bc", 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Initialised with a key twice, a map keeps the first value.
  const FlatTextMap<int32_t> twice = {{"k", 1}, {"k", 2}};
  EXPECT_EQ(InOrder(twice), (Entries{{"k", 1}}));
}

TEST(FlatTextMap, RunsHoldTheEntries) {
  FlatTextMap<int32_t> map = {{"type", 3}, {"", 0}, {"Query", -1}};
  EXPECT_EQ(map.KeyBytes(), "typeQuery");
  EXPECT_EQ(std::vector<uint32_t>(map.KeyEnds().begin(), map.KeyEnds().end()), (std::vector<uint32_t>{4, 4, 9}));
  EXPECT_EQ(std::vector<int32_t>(map.Values().begin(), map.Values().end()), (std::vector<int32_t>{3, 0, -1}));
  EXPECT_EQ(map.KeyAt(1), "");
  EXPECT_EQ(map.KeyAt(2), "Query");
}

}  // namespace
}  // namespace quorb::querydata
