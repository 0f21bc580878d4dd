#include "querydata/native/native.h"

#include "libs/compress/s2.h"
#include "querydata/querydatatest/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quorb::querydata::native {
namespace {

using namespace std::string_literals;

std::string Le64(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// Reads a block's header, names and types, skipping column data by the
// column's own encoded size (taken from the columns that wrote it).
struct Cursor {
  std::string_view in;
  uint64_t Uvarint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  std::string_view Str() {
    const size_t n = Uvarint();
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

TEST(EncodeBlock, WritesHeaderNamesTypesAndColumnData) {
  ColInt32 ints;
  ColStr texts;
  ColArr<ColStr> lists;
  ColMap<ColStr, ColInt64> maps;
  ints.Append(-1);
  ints.Append(7);
  texts.Append("");
  texts.Append("h\0i"s);
  lists.Data().Append("a");
  lists.Data().Append("b");
  lists.EndRow();
  lists.EndRow();  // an empty row repeats the previous offset
  maps.EndRow();
  maps.Keys().Append("k");
  maps.Values().Append(int64_t{1} << 40);
  maps.EndRow();
  const InputColumn cols[] = {{"i", &ints}, {"s", &texts}, {"l", &lists}, {"m", &maps}};
  std::string out = "keep";
  ASSERT_FALSE(EncodeBlock(cols, out));
  const std::string want = "keep"s + "\x04\x02"s +                                  //
                           "\x01i\x05Int32"s + Le32(0xFFFFFFFF) + Le32(7) +          //
                           "\x01s\x06String"s + "\x00\x03h\0i"s +                  //
                           "\x01l\x0D" "Array(String)"s + Le64(2) + Le64(2) + "\x01" "a\x01" "b"s +  //
                           "\x01m\x12Map(String, Int64)"s + Le64(0) + Le64(1) + "\x01k"s + Le64(uint64_t{1} << 40);
  EXPECT_EQ(out, want);
}

TEST(EncodeBlock, RefusesColumnsOfUnequalLength) {
  ColInt32 a;
  ColInt64 b;
  a.Append(1);
  const InputColumn cols[] = {{"a", &a}, {"b", &b}};
  std::string out = "x";
  Error err = EncodeBlock(cols, out);
  EXPECT_EQ(err.Text(), "column b: 0 rows, block has 1");
  EXPECT_EQ(out, "x");
}

TEST(QueryDataColumns, NamesAndTypesInFieldOrder) {
  const std::pair<std::string_view, std::string_view> want[] = {
      {"id", "Int64"},
      {"org_name", "String"},
      {"trace_id", "String"},
      {"service_id", "Int64"},
      {"service_name", "String"},
      {"service_label", "String"},
      {"observed_at", "DateTime64(3)"},
      {"client_addr", "String"},
      {"client_version", "String"},
      {"user_id", "String"},
      {"profile", "String"},
      {"roles", "Array(String)"},
      {"operation_type", "String"},
      {"operation_name", "String"},
      {"query_hash", "String"},
      {"query_input", "String"},
      {"query_output", "String"},
      {"depth", "Int32"},
      {"height", "Int32"},
      {"directives", "Int32"},
      {"request_size", "Int32"},
      {"response_size", "Int32"},
      {"count_total", "Int32"},
      {"credit_left", "Int32"},
      {"credit_left_per_minute", "Int32"},
      {"credit_left_per_hour", "Int32"},
      {"calls_left_per_minute", "Int32"},
      {"calls_left_per_hour", "Int32"},
      {"duration", "Float64"},
      {"sidecar_process_time", "Float64"},
      {"server_process_time", "Float64"},
      {"status", "String"},
      {"internal_reason", "String"},
      {"type_counts", "Map(String, Int32)"},
      {"field_counts", "Map(String, Int32)"},
      {"path_counts", "Map(String, Int32)"},
      {"field_time", "Map(String, Int64)"},
      {"path_time", "Map(String, Int64)"},
      {"has_errors", "Bool"},
      {"errors", "Array(Map(String, Array(String)))"},
      {"error_reasons_map", "Map(String, Array(Int32))"},
      {"internal_error", "String"},
      {"internal_stack", "String"},
      {"tikmer", "Array(Map(String, Int64))"},
      {"tags", "Array(String)"},
      {"query_variables", "String"},
  };
  QueryDataColumns columns = NewColumns();
  const auto input = GetProtoInput(columns);
  ASSERT_EQ(std::size(want), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(input[i].Name, want[i].first) << i;
    EXPECT_EQ(input[i].Data->Type(), want[i].second) << i;
  }
}

TEST(GetColumnsFromRowsOffset, ClampsItsRange) {
  const std::vector<QueryData> records(5);
  struct Case {
    size_t offset, count, appended;
  } cases[] = {{0, 5, 5}, {0, 100, 5}, {2, 2, 2}, {3, 10, 2}, {5, 1, 0}, {9, 1, 0}, {1, 0, 0}, {4, SIZE_MAX, 1}};
  for (const Case& c : cases) {
    QueryDataColumns columns;
    EXPECT_EQ(GetColumnsFromRowsOffset(columns, records, c.offset, c.count), c.appended) << c.offset << " " << c.count;
    for (const InputColumn& in : GetProtoInput(columns)) EXPECT_EQ(in.Data->Rows(), c.appended) << in.Name;
  }
}

TEST(GetBytesFromRows, OneRecordBlockStartsWithIdAndEndsWithVariables) {
  QueryData r;
  r.ID = 0;
  r.ObservedAt = 1000;
  r.QueryVariables = "{\"a\":1}";
  auto bytes = GetBytesFromRows(std::span<const QueryData>(&r, 1));
  ASSERT_TRUE(bytes);
  Cursor c{*bytes};
  EXPECT_EQ(c.Uvarint(), 46u);
  EXPECT_EQ(c.Uvarint(), 1u);
  EXPECT_EQ(c.Str(), "id");
  EXPECT_EQ(c.Str(), "Int64");
  EXPECT_EQ(c.in.substr(0, 8), Le64(0));
  EXPECT_TRUE(bytes->ends_with("\x0Fquery_variables\x06String\x07{\"a\":1}"));

  // observed_at carries the milliseconds as they are.
  QueryDataColumns columns;
  GetColumnsFromRowsOffset(columns, std::span<const QueryData>(&r, 1), 0, 1);
  EXPECT_EQ(columns.ObservedAt.Values(), std::vector<int64_t>{1000});
}

TEST(GetBytesFromRows, EmptyBatchIsAZeroRowBlock) {
  auto bytes = GetBytesFromRows({});
  ASSERT_TRUE(bytes);
  Cursor c{*bytes};
  EXPECT_EQ(c.Uvarint(), 46u);
  EXPECT_EQ(c.Uvarint(), 0u);
  for (std::string_view name : kColumnNames) {
    EXPECT_EQ(c.Str(), name);
    c.Str();  // type; no data follows for zero rows
  }
  EXPECT_TRUE(c.in.empty());
}

TEST(QueryDataColumns, EmptyListsAndMapsRepeatTheOffset) {
  std::vector<QueryData> records(3);
  records[0].Roles = {"a", "b"};
  records[0].Errors = {{{"m", {"p", "q"}}}, {}};
  records[0].ErrorReasonsMap = {{"R", {}}};
  records[2].Tags = {"t"};
  records[2].Tikmer = {{{"s", 9}}};
  QueryDataColumns c;
  ASSERT_EQ(GetColumnsFromRowsOffset(c, records, 0, 3), 3u);
  auto encoded = [](const Column& col) {
    std::string s;
    col.EncodeColumn(s);
    return s;
  };
  EXPECT_EQ(encoded(c.Roles), Le64(2) + Le64(2) + Le64(2) + "\x01" "a\x01" "b");
  EXPECT_EQ(encoded(c.Tags), Le64(0) + Le64(0) + Le64(1) + "\x01t");
  // errors: rows hold 2, 0, 0 maps; the maps hold 1 and 0 entries; the one
  // entry's path has two items.
  EXPECT_EQ(encoded(c.Errors), Le64(2) + Le64(2) + Le64(2) + Le64(1) + Le64(1) + "\x01m" + Le64(2) + "\x01p\x01q");
  EXPECT_EQ(encoded(c.ErrorReasonsMap), Le64(1) + Le64(1) + Le64(1) + "\x01R" + Le64(0));
  EXPECT_EQ(encoded(c.Tikmer), Le64(0) + Le64(0) + Le64(1) + Le64(1) + "\x01s" + Le64(9));
}

TEST(QueryDataColumns, LargeMapsKeepKeysWithTheirValues) {
  std::vector<QueryData> records(2);
  for (int i = 0; i < 1000; ++i) {
    records[0].TypeCounts["type" + std::to_string(i)] = i;
    records[1].PathTime["path." + std::to_string(i)] = int64_t{i} * 1'000'000'007;
  }
  QueryDataColumns c;
  GetColumnsFromRowsOffset(c, records, 0, 2);
  // Decode the key column of each map and pair it with the value column.
  auto pairs = [](const auto& map_col, size_t value_size) {
    std::string keys;
    map_col.Keys().EncodeColumn(keys);
    std::string values;
    map_col.Values().EncodeColumn(values);
    std::map<std::string, int64_t> out;
    Cursor k{keys};
    for (size_t i = 0; !k.in.empty(); ++i) {
      int64_t v = 0;
      std::memcpy(&v, values.data() + i * value_size, value_size);
      if (value_size == 4) v = static_cast<int32_t>(v);
      out.emplace(std::string(k.Str()), v);
    }
    return out;
  };
  const auto counts = pairs(c.TypeCounts, 4);
  ASSERT_EQ(counts.size(), 1000u);
  for (const auto& [k, v] : counts) EXPECT_EQ("type" + std::to_string(v), k);
  const auto times = pairs(c.PathTime, 8);
  ASSERT_EQ(times.size(), 1000u);
  for (const auto& [k, v] : times) EXPECT_EQ("path." + std::to_string(v / 1'000'000'007), k);
}

// Records whose count maps hold more key bytes than the encoder writes at
// once (64 KiB), beside a small one.
std::vector<QueryData> WideMapRecords() {
  std::vector<QueryData> out(3);
  for (int i = 0; i < 4000; ++i) {
    out[0].PathCounts["query.viewer.organisation.members.edges.node." + std::to_string(i)] = i;
    out[2].FieldTime["Member.field" + std::to_string(i) + std::string(20, 'x')] = int64_t{i} << 33;
  }
  out[1].PathCounts["query.viewer"] = 1;
  return out;
}

// Records whose count maps hold keys of every length from 0 to 140 bytes
// (about the encoder's 32-byte moves and the two-byte lengths from 128),
// rising, falling and shuffled, and maps of one key of each length, so
// that every length also ends a map.
std::vector<QueryData> KeyLengthRecords() {
  std::vector<size_t> lengths(141);
  for (size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  std::vector<QueryData> out(3 + lengths.size());
  const auto key = [](size_t n, size_t i) {
    std::string k(n, '\0');
    for (size_t c = 0; c < n; ++c) k[c] = static_cast<char>('a' + (i + c) % 26);
    return k;
  };
  std::mt19937 rng(11);
  for (size_t order = 0; order < 3; ++order) {
    if (order == 1) std::reverse(lengths.begin(), lengths.end());
    if (order == 2) std::shuffle(lengths.begin(), lengths.end(), rng);
    for (size_t i = 0; i < lengths.size(); ++i) {
      out[order].TypeCounts.Append(key(lengths[i], i), static_cast<int32_t>(i));
      out[order].PathTime.Append(key(lengths[i], i + 1), static_cast<int64_t>(i) << 40);
    }
  }
  for (size_t n = 0; n < lengths.size(); ++n) out[3 + n].FieldCounts.Append(key(n, n), 1);
  return out;
}

TEST(Encoder, ReusedEncoderGivesTheSameBlocks) {
  std::vector<QueryData> a(2), b(1);
  a[0].Roles = {"x"};
  a[1].TypeCounts = {{"T", 1}};
  b[0].Tags = {"y", "z"};
  Encoder enc;
  std::string out;
  for (const auto* batch : {&a, &b, &a}) {
    ASSERT_FALSE(enc.Encode(*batch, out));
    EXPECT_EQ(out, *GetBytesFromRows(*batch));
  }
}

// The encoder writes columns straight from the records; the typed column
// buffers are an independent writer of the same block. Batches of every
// shape, one after another into one reused buffer (larger and smaller than
// the block before), give the column buffers' bytes.
TEST(Encoder, WritesTheBytesOfTheColumnBuffers) {
  auto reference = [](std::span<const QueryData> records) {
    QueryDataColumns columns;
    GetColumnsFromRowsOffset(columns, records, 0, records.size());
    std::string out;
    EXPECT_FALSE(EncodeBlock(GetProtoInput(columns), out));
    return out;
  };
  const std::vector<QueryData> edges = querydatatest::EdgeRecords();
  const std::vector<QueryData> bench = querydatatest::BenchBatch(700, 7);
  const std::vector<QueryData> none;
  const std::vector<QueryData> wide = WideMapRecords();
  const std::vector<QueryData> key_lengths = KeyLengthRecords();
  struct Case {
    const char* name;
    std::span<const QueryData> records;
  };
  const Case cases[] = {
      {"bench", bench},
      {"edges", edges},
      {"one edge record", std::span<const QueryData>(edges).subspan(1, 1)},
      {"none", none},
      {"bench again", bench},
      {"bench part", std::span<const QueryData>(bench).subspan(100, 250)},
      {"maps with over 64 KiB of keys", wide},
      {"keys of every length", key_lengths},
  };
  Encoder enc;
  std::string out;
  for (const Case& c : cases) {
    ASSERT_FALSE(enc.Encode(c.records, out)) << c.name;
    const std::string want = reference(c.records);
    ASSERT_EQ(out.size(), want.size()) << c.name;
    EXPECT_TRUE(out == want) << c.name << ": first difference at byte "
                             << std::mismatch(out.begin(), out.end(), want.begin()).first - out.begin();
  }
}

// The S2 form is compressed stream block by stream block while the Native
// block is written; it is byte for byte the stream of the whole block.
// Blocks that end on a stream block's boundary, one byte before or past it,
// texts spanning several stream blocks, blocks stored as they are, batches
// one after another through one encoder.
TEST(Encoder, S2FormIsTheStreamOfTheWholeBlock) {
  constexpr size_t kBlock = libs::compress::kS2BlockSize;
  // One record whose Native block is `size` bytes: its last text fills it.
  const auto sized = [](size_t size) {
    std::vector<QueryData> one(1);
    const size_t bare = GetBytesFromRows(one)->size();  // its last text empty: one byte
    one[0].QueryVariables.assign(size - bare - 2, 'v');  // a length of three bytes
    return one;
  };
  std::mt19937 rng(5);
  std::vector<QueryData> incompressible(2);
  for (QueryData& r : incompressible) {
    r.QueryInput.resize(kBlock + kBlock / 2);
    for (char& c : r.QueryInput) c = static_cast<char>(rng());
  }
  std::vector<QueryData> spanning = querydatatest::BenchBatch(3, 9);
  spanning[1].QueryOutput.clear();
  while (spanning[1].QueryOutput.size() < 3 * kBlock + kBlock / 2) {
    spanning[1].QueryOutput += "{ user(id: " + std::to_string(rng() % 100000) + ") { name } }";
  }
  struct Case {
    const char* name;
    std::vector<QueryData> records;
    size_t size = 0;  // the Native block's, when the case is about it
  };
  const Case cases[] = {
      {"bench", querydatatest::BenchBatch(700, 7)},
      {"none", {}},
      {"one record", querydatatest::BenchBatch(1, 3)},
      {"one stream block exactly", sized(kBlock), kBlock},
      {"one byte short of a stream block", sized(kBlock - 1), kBlock - 1},
      {"one byte past a stream block", sized(kBlock + 1), kBlock + 1},
      {"two stream blocks exactly", sized(2 * kBlock), 2 * kBlock},
      {"a text across four stream blocks", spanning},
      {"stored blocks", incompressible},
      {"edges", querydatatest::EdgeRecords()},
      {"maps with over 64 KiB of keys", WideMapRecords()},
      {"one record again", querydatatest::BenchBatch(1, 3)},
  };
  Encoder enc;
  std::string out, whole;
  for (const Case& c : cases) {
    ASSERT_FALSE(enc.EncodeS2(c.records, out)) << c.name;
    const std::string block = *GetBytesFromRows(c.records);
    if (c.size != 0) {
      ASSERT_EQ(block.size(), c.size) << c.name;
    }
    libs::compress::S2Encode(block, whole);
    ASSERT_EQ(out.size(), whole.size()) << c.name;
    EXPECT_TRUE(out == whole) << c.name << ": first difference at byte "
                              << std::mismatch(out.begin(), out.end(), whole.begin()).first - out.begin();
  }
}

}  // namespace
}  // namespace quorb::querydata::native
