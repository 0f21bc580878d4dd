// Internal: rebuilding query-data records of any record version from the
// leaf columns of a Parquet file. The default reader and the archived
// readers are instances of this one reassembly over their own field lists
// (fields.h).
//
// A record version's layout is a list of leaves, one per leaf column: its
// dotted path, physical type, number of repeated levels K and the setter
// that fills its field. A file matches a leaf when the path, the physical
// type and the repeated levels agree; encodings do not matter, and neither
// do annotations except on a timestamp leaf, whose values are converted
// from the unit the file states to milliseconds (or the file refused when
// the column holds no instants). A node the layout requires may be optional in the file: a
// per-column table maps the file's definition levels to the layout's, a
// null list or map reads as empty, and a null scalar, element or map value
// is an error naming the column and the row.
//
// Nested columns are walked entry by entry with a position vector of K
// counters (`CalculateKey`). Every index the walk uses is checked, and
// level sequences that no valid file holds are refused: a record that does
// not start with repetition level 0, a repetition level above the entry's
// definition level or above the previous entry's, a map value column whose
// entries differ from its key column's.
#ifndef QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_H_
#define QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_H_

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "libs/parquet/reader.h"
#include "libs/pkgerrors/error.h"
#include "tikmer/tikmer.h"

namespace quorb::querydata::archive {

namespace pq = libs::parquet;
namespace pkgerrors = libs::pkgerrors;

// The record's map shapes (as querydata::QueryData declares them).
using Int32Map = std::unordered_map<std::string, int32_t>;
using Int64Map = std::unordered_map<std::string, int64_t>;
using ErrorMap = std::unordered_map<std::string, std::vector<std::string>>;
using ReasonMap = std::unordered_map<std::string, std::vector<int32_t>>;
using StepMap = tikmer::StepMap;

std::string_view TypeName(pq::Type t);

// File definition level -> layout definition level; -1 marks a null that
// the layout cannot hold.
using LevelTable = std::vector<int16_t>;

// The level table of file column `column` for a leaf with `k` repeated
// levels (the caller has checked that the file's repetition matches).
LevelTable MakeLevelTable(const pq::Schema& schema, const pq::ColumnDescriptor& column, int k);

// `CalculateKey` moves the position vector to the entry (d, r):
// with r = 0 every counter drops by one (a record starts from -1s), the
// counter of level d-1 advances, and the counters above it are set to 0
// when they were -1, or advance when the entry repeats at or above them.
void CalculateKey(std::array<int32_t, 3>& counters, int d, int r);

// Per row group and per thread: the map keys of the field being read, in
// record order (record i's keys are slots[start[i], start[i+1])). A key is
// kept as the place of its value in the record's map, so that the value
// column fills it without looking the key up again (map nodes stay where
// they are while the maps grow); for lists of maps, `maps` holds the
// position of the key's map in the record's list.
struct KeyLists {
  std::vector<void*> slots;
  std::vector<int32_t> maps;
  std::vector<uint32_t> start;
  void Clear() {
    slots.clear();
    maps.clear();
    start.clear();
  }
};

template <class R>
struct Leaf {
  std::string path;
  pq::Type type;
  int k;
  int field;  // position of the field in the record
  std::function<Error(std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& chunk, const LevelTable& table,
                      pq::ReadBudget& budget)>
      set;
  // An instant in milliseconds: the file's values are converted from the
  // unit its column states (`MillisDivisor`).
  bool timestamp = false;
};

// Walks the level entries of a nested column. `step(row, d, counters,
// value)` handles one entry at layout level d; value is the entry's value
// index, or -1 below the full level.
template <class Step>
Error Walk(const pq::ColumnChunk& c, const LevelTable& table, int k, size_t rows, Step&& step) {
  const std::string& name = c.column->dotted;
  std::array<int32_t, 3> counters{};
  int64_t row = -1;
  int64_t value = -1;
  int prev = 0;
  const size_t values = c.ValueCount();
  for (size_t i = 0; i < c.rep.size(); ++i) {
    const int fd = c.def[i];
    const int r = c.rep[i];
    const int d = table[static_cast<size_t>(fd)];
    if (r == 0) {
      if (++row >= static_cast<int64_t>(rows)) {
        return pkgerrors::Errorf("query data: column {}: more records than the row group's {}", name, rows);
      }
      counters.fill(0);
    } else if (row < 0) {
      return pkgerrors::Errorf("query data: column {}: first entry repeats (level {})", name, r);
    }
    if (d < 0) return pkgerrors::Errorf("query data: column {}: null value in row {}", name, row);
    if (r > d || r > prev) {
      return pkgerrors::Errorf("query data: column {}: row {}: repetition level {} after definition level {}", name,
                               row, r, r > d ? d : prev);
    }
    prev = d;
    CalculateKey(counters, d, r);
    int64_t v = -1;
    if (d == k) {
      if (static_cast<size_t>(++value) >= values) {
        return pkgerrors::Errorf("query data: column {}: more entries than values", name);
      }
      v = value;
    }
    if (Error err = step(static_cast<size_t>(row), d, r, counters, v)) {
      return pkgerrors::Errorf("query data: column {}: row {}: {}", name, row, err.Text());
    }
  }
  return Error();
}

// Charges the texts of a chunk that are about to be copied.
inline Error ChargeTexts(const pq::ColumnChunk& c, pq::ReadBudget& budget) {
  int64_t bytes = 0;
  for (std::string_view s : c.bytes) bytes += static_cast<int64_t>(s.size());
  return budget.Charge(bytes, fmt::format("query data: column {}: texts", c.column->dotted));
}

// Scalars: one value per row; a definition level below the column's maximum
// is a null.
template <class R, class T, class Values>
Error SetScalar(std::span<R> rows, T R::*m, const Values& vals, const pq::ColumnChunk& c) {
  for (size_t i = 0; i < c.def.size(); ++i) {
    if (c.def[i] != c.column->max_def) {
      return pkgerrors::Errorf("query data: column {}: null value in row {}", c.column->dotted, i);
    }
  }
  if (vals.size() != rows.size()) {
    return pkgerrors::Errorf("query data: column {}: {} values for {} rows", c.column->dotted, vals.size(),
                             rows.size());
  }
  for (size_t i = 0; i < rows.size(); ++i) rows[i].*m = static_cast<T>(vals[i]);
  return Error();
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, int64_t R::*m, int field) {
  out.push_back({std::string(column), pq::Type::kInt64, 0, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable&, pq::ReadBudget&) {
                   return SetScalar(rows, m, c.i64, c);
                 }});
}
template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, int32_t R::*m, int field) {
  out.push_back({std::string(column), pq::Type::kInt32, 0, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable&, pq::ReadBudget&) {
                   return SetScalar(rows, m, c.i32, c);
                 }});
}
template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, double R::*m, int field) {
  out.push_back({std::string(column), pq::Type::kDouble, 0, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable&, pq::ReadBudget&) {
                   return SetScalar(rows, m, c.f64, c);
                 }});
}
template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, bool R::*m, int field) {
  out.push_back({std::string(column), pq::Type::kBoolean, 0, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable&, pq::ReadBudget&) {
                   return SetScalar(rows, m, c.flags, c);
                 }});
}
template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, std::string R::*m, int field) {
  out.push_back({std::string(column), pq::Type::kByteArray, 0, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable&, pq::ReadBudget& b) {
                   if (Error err = ChargeTexts(c, b)) return err;
                   return SetScalar(rows, m, c.bytes, c);
                 }});
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, std::vector<std::string> R::*m, int field) {
  out.push_back({fmt::format("{}.list.element", column), pq::Type::kByteArray, 1, field,
                 [m](std::span<R> rows, KeyLists&, const pq::ColumnChunk& c, const LevelTable& t, pq::ReadBudget& b) {
                   if (Error err = ChargeTexts(c, b)) return err;
                   return Walk(c, t, 1, rows.size(), [&](size_t row, int d, int, auto&, int64_t v) {
                     if (d == 1) (rows[row].*m).emplace_back(c.bytes[static_cast<size_t>(v)]);
                     return Error();
                   });
                 }});
}

// A map kept as runs of its keys and its values (the current record's
// count maps, querydata::FlatTextMap): its values move while keys are
// added.
template <class Map>
concept FlatMap = requires(Map& m) {
  m.Values();
  m.ValueAt(size_t{0});
};

// Key column of a map (K = 1): each key enters the record's map with
// `empty` and is kept in the key list (a flat map's by position until the
// column is read, then by address).
template <class R, class Map>
Error SetMapKeys(std::span<R> rows, Map R::*m, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                 pq::ReadBudget& b) {
  if (Error err = ChargeTexts(c, b)) return err;
  keys.Clear();
  keys.start.assign(rows.size() + 1, 0);
  Error err = Walk(c, t, 1, rows.size(), [&](size_t row, int d, int, auto&, int64_t v) {
    keys.start[row + 1] = static_cast<uint32_t>(keys.slots.size() + (d == 1 ? 1 : 0));
    if (d == 1) {
      auto& map = rows[row].*m;
      if constexpr (FlatMap<Map>) {
        typename Map::mapped_type* value = map.try_emplace(c.bytes[static_cast<size_t>(v)]).first;
        *value = typename Map::mapped_type{};
        keys.slots.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(value - &map.ValueAt(0))));
      } else {
        auto [it, inserted] = map.try_emplace(std::string(c.bytes[static_cast<size_t>(v)]));
        it->second = typename Map::mapped_type{};
        keys.slots.push_back(&it->second);
      }
    }
    return Error();
  });
  for (size_t i = 1; i < keys.start.size(); ++i) keys.start[i] = std::max(keys.start[i], keys.start[i - 1]);
  if constexpr (FlatMap<Map>) {
    for (size_t row = 0; row + 1 < keys.start.size(); ++row) {
      for (size_t k = keys.start[row]; k < keys.start[row + 1]; ++k) {
        keys.slots[k] = &(rows[row].*m).ValueAt(reinterpret_cast<uintptr_t>(keys.slots[k]));
      }
    }
  }
  return err;
}

// The value of key `p` of `row` in the key list (in map `map` of the
// record's list when not -1), or an error.
template <class T>
Expected<T*> ValueAt(const KeyLists& keys, size_t row, int64_t p, int64_t map = -1) {
  if (row + 1 >= keys.start.size() || p < 0 || p >= keys.start[row + 1] - keys.start[row] ||
      (map >= 0 && keys.maps[keys.start[row] + static_cast<size_t>(p)] != map)) {
    return tl::unexpected(pkgerrors::Errorf("map value {} without its key", p));
  }
  return static_cast<T*>(keys.slots[keys.start[row] + static_cast<size_t>(p)]);
}

// Counts the map entries a value column walks against the keys, then
// empties the key lists for the next map field.
inline Error EndMapValues(KeyLists& keys, size_t entries, const pq::ColumnChunk& c) {
  const size_t want = keys.slots.size();
  keys.Clear();
  if (entries != want) {
    return pkgerrors::Errorf("query data: column {}: {} map entries for {} keys", c.column->dotted, entries, want);
  }
  return Error();
}

template <class R, class Map>
void AddMapLeaves(std::vector<Leaf<R>>& out, std::string_view column, Map R::*m, int field, pq::Type value_type) {
  out.push_back({fmt::format("{}.key_value.key", column), pq::Type::kByteArray, 1, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) { return SetMapKeys(rows, m, keys, c, t, b); }});
  out.push_back({fmt::format("{}.key_value.value", column), value_type, 1, field,
                 [](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                    pq::ReadBudget&) {
                   size_t entries = 0;
                   Error err = Walk(c, t, 1, rows.size(), [&](size_t row, int d, int, auto& pos, int64_t v) {
                     if (d != 1) return Error();
                     ++entries;
                     auto value = ValueAt<typename Map::mapped_type>(keys, row, pos[0]);
                     if (!value) return value.error();
                     if constexpr (std::is_same_v<typename Map::mapped_type, int32_t>) {
                       **value = c.i32[static_cast<size_t>(v)];
                     } else {
                       **value = c.i64[static_cast<size_t>(v)];
                     }
                     return Error();
                   });
                   if (err) {
                     keys.Clear();
                     return err;
                   }
                   return EndMapValues(keys, entries, c);
                 }});
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, Int32Map R::*m, int field) {
  AddMapLeaves(out, column, m, field, pq::Type::kInt32);
}
template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, Int64Map R::*m, int field) {
  AddMapLeaves(out, column, m, field, pq::Type::kInt64);
}

template <class R, FlatMap Map>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, Map R::*m, int field) {
  AddMapLeaves(out, column, m, field,
               std::is_same_v<typename Map::mapped_type, int32_t> ? pq::Type::kInt32 : pq::Type::kInt64);
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, ReasonMap R::*m, int field) {
  out.push_back({fmt::format("{}.key_value.key", column), pq::Type::kByteArray, 1, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) { return SetMapKeys(rows, m, keys, c, t, b); }});
  out.push_back({fmt::format("{}.key_value.value.list.element", column), pq::Type::kInt32, 2, field,
                 [](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                    pq::ReadBudget&) {
                   size_t entries = 0;
                   Error err = Walk(c, t, 2, rows.size(), [&](size_t row, int d, int r, auto& pos, int64_t v) {
                     if (d >= 1 && r <= 1) ++entries;
                     if (d != 2) return Error();
                     auto value = ValueAt<std::vector<int32_t>>(keys, row, pos[0]);
                     if (!value) return value.error();
                     (*value)->push_back(c.i32[static_cast<size_t>(v)]);
                     return Error();
                   });
                   if (err) {
                     keys.Clear();
                     return err;
                   }
                   return EndMapValues(keys, entries, c);
                 }});
}

// Lists of maps (errors, tikmer): the map at position p0 is appended when
// the walk reaches it.
template <class List>
Error EnsureMap(List& list, int64_t p0) {
  if (p0 < 0 || static_cast<size_t>(p0) > list.size()) return pkgerrors::Errorf("map {} out of order", p0);
  if (static_cast<size_t>(p0) == list.size()) list.emplace_back();
  return Error();
}

// The key list keeps places in the maps of a record's list while the list
// grows: moving a map must keep its nodes.
static_assert(std::is_nothrow_move_constructible_v<ErrorMap> && std::is_nothrow_move_constructible_v<StepMap>);

template <class R, class List>
Error SetListMapKeys(std::span<R> rows, List R::*m, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) {
  if (Error err = ChargeTexts(c, b)) return err;
  keys.Clear();
  keys.start.assign(rows.size() + 1, 0);
  Error err = Walk(c, t, 2, rows.size(), [&](size_t row, int d, int, auto& pos, int64_t v) {
    keys.start[row + 1] = static_cast<uint32_t>(keys.slots.size() + (d == 2 ? 1 : 0));
    if (d < 1) return Error();
    auto& list = rows[row].*m;
    if (Error e = EnsureMap(list, pos[0])) return e;
    if (d == 2) {
      auto& map = list[static_cast<size_t>(pos[0])];
      auto [it, inserted] = map.try_emplace(std::string(c.bytes[static_cast<size_t>(v)]));
      it->second = typename List::value_type::mapped_type{};
      keys.slots.push_back(&it->second);
      keys.maps.push_back(pos[0]);
    }
    return Error();
  });
  for (size_t i = 1; i < keys.start.size(); ++i) keys.start[i] = std::max(keys.start[i], keys.start[i - 1]);
  return err;
}

// The value column of a list of maps: `k` levels, map entries at level 2;
// `put(map_value, v)` stores value v.
template <class R, class List, class Put>
Error SetListMapValues(std::span<R> rows, List R::*m, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                       int k, Put&& put) {
  size_t entries = 0;
  Error err = Walk(c, t, k, rows.size(), [&](size_t row, int d, int r, auto& pos, int64_t v) {
    if (d >= 2 && r <= 2) ++entries;
    if (d < 1) return Error();
    auto& list = rows[row].*m;
    if (Error e = EnsureMap(list, pos[0])) return e;
    if (d != k) return Error();
    auto value = ValueAt<typename List::value_type::mapped_type>(keys, row, pos[1], pos[0]);
    if (!value) return value.error();
    put(**value, static_cast<size_t>(v));
    return Error();
  });
  if (err) {
    keys.Clear();
    return err;
  }
  return EndMapValues(keys, entries, c);
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, std::vector<ErrorMap> R::*m, int field) {
  out.push_back({fmt::format("{}.list.element.key_value.key", column), pq::Type::kByteArray, 2, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) { return SetListMapKeys(rows, m, keys, c, t, b); }});
  out.push_back({fmt::format("{}.list.element.key_value.value.list.element", column), pq::Type::kByteArray, 3, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) {
                   if (Error err = ChargeTexts(c, b)) return err;
                   return SetListMapValues(rows, m, keys, c, t, 3, [&](std::vector<std::string>& list, size_t v) {
                     list.emplace_back(c.bytes[v]);
                   });
                 }});
}

template <class R>
void AddLeaves(std::vector<Leaf<R>>& out, std::string_view column, std::vector<StepMap> R::*m, int field) {
  out.push_back({fmt::format("{}.list.element.key_value.key", column), pq::Type::kByteArray, 2, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget& b) { return SetListMapKeys(rows, m, keys, c, t, b); }});
  out.push_back({fmt::format("{}.list.element.key_value.value", column), pq::Type::kInt64, 2, field,
                 [m](std::span<R> rows, KeyLists& keys, const pq::ColumnChunk& c, const LevelTable& t,
                     pq::ReadBudget&) {
                   return SetListMapValues(rows, m, keys, c, t, 2,
                                           [&](int64_t& value, size_t v) { value = c.i64[v]; });
                 }});
}

// Expands in a function with `out` (std::vector<Leaf<Record>>) and `field`
// (int) in scope. A field whose converted type is TIMESTAMP_MILLIS is a
// timestamp leaf.
#define QUORB_QUERYDATA_LEAVES(Name, column, Kind, Converted, ...)                   \
  ::quorb::querydata::archive::AddLeaves<Record>(out, column, &Record::Name, field++); \
  out.back().timestamp = std::string_view(#Converted) == "TIMESTAMP_MILLIS";

// How file columns are matched to leaves.
enum class Match { kByName, kByPosition };

// Reads every row group of `file` into records of type R. By name: each
// leaf's column is looked up by path and must exist; other columns are
// ignored. By position: column j feeds leaf j; a file with more columns than
// leaves is refused, fewer leave the remaining fields empty. The fields are
// spread over up to `threads` threads (a field's columns on one); the
// result, errors included, is the one a single thread gives.
template <class R>
Expected<std::vector<R>> ReadRecords(std::string_view file, const std::vector<Leaf<R>>& leaves, Match match,
                                     int threads);

Error CheckLeaf(const pq::ColumnDescriptor& column, std::string_view path, pq::Type type, int k);

// What the values of file column `column` are divided by to give the
// milliseconds of a timestamp leaf: 1 for milliseconds and for a column
// with no annotation (values in the records' own unit), 1,000 for
// microseconds, 1,000,000 for nanoseconds. Another annotation (a time of
// day, a date, a decimal) is refused with an error naming the column.
Expected<int64_t> MillisDivisor(const pq::ColumnDescriptor& column);

// `values` divided by `divisor`, rounded down: an instant before 1970 that
// falls inside a millisecond reads as that millisecond.
void ToMillis(std::vector<int64_t>& values, int64_t divisor);

}  // namespace quorb::querydata::archive

#include "querydata/archive/reassembly_impl.h"

#endif  // QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_H_
