/*
 * Checks the Parquet reader against files from two sources. Round-trip tests build columns in
 * memory, write them with the project's writer, open the bytes and compare values and levels for
 * each leaf column. The other decoding and error tests lay out small files field by field, so that
 * a count, size, codec or page kind can disagree with the rest, and compare the exact error text.
 * The file bytes have to stay alive while a reader or any byte-array view from it is in use, and
 * columns are written and read by their position in the schema.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/compress/gzip.h"
#include "libs/parquet/reader.h"
#include "libs/parquet/rle.h"
#include "libs/parquet/thrift.h"
#include "libs/parquet/writer.h"

namespace quorb::libs::parquet {
namespace {

using namespace std::string_literals;
using internal::ThriftWriter;

// Copies the number's bytes in host order, which is the little-endian form Parquet stores when the
// host is little-endian.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// The nested test schema: a required int64, a String text, a boolean, a
// double, a list of texts and a map from text to a list of int32.
Schema NestedSchema() {
  // Required nodes add no levels, so the one repeated group gives the texts a maximum definition
  // level of 1 and a maximum repetition level of 1. An empty list is then definition level 0.
  auto list = Node::Group(
      "roles", Repetition::kRequired, LogicalType::List(),
      {Node::Group("list", Repetition::kRepeated, {}, {Node::Primitive("element", Repetition::kRequired, Type::kByteArray)})});
  // This list sits inside the map's repeated group, so its elements have two repeated ancestors
  // and both maxima are 2.
  auto inner = Node::Group(
      "value", Repetition::kRequired, LogicalType::List(),
      {Node::Group("list", Repetition::kRepeated, {}, {Node::Primitive("element", Repetition::kRequired, Type::kInt32)})});
  auto map = Node::Group("reasons", Repetition::kRequired, LogicalType::Map(),
                         {Node::Group("key_value", Repetition::kRepeated, {},
                                      {Node::Primitive("key", Repetition::kRequired, Type::kByteArray,
                                                       LogicalType::String()),
                                       std::move(inner)})});
  // The order of the children fixes the leaf column numbers: 0 to 3 for the flat columns, 4 for
  // the role texts, 5 for the map's keys and 6 for the integers in its lists. WriteNested and the
  // round-trip test rely on these positions.
  return *Schema::Make(Node::Group(
      "root", Repetition::kRequired, {},
      {Node::Primitive("id", Repetition::kRequired, Type::kInt64),
       Node::Primitive("name", Repetition::kRequired, Type::kByteArray, LogicalType::String()),
       Node::Primitive("flag", Repetition::kRequired, Type::kBoolean),
       Node::Primitive("ms", Repetition::kRequired, Type::kDouble), std::move(list), std::move(map)}));
}

// Each level pair runs in parallel, one entry per level entry, while the value list beside it
// holds just the entries at the maximum definition level. It can therefore be shorter than its
// levels. The first four columns are required and flat, so they need no levels.
struct Columns {
  std::vector<int64_t> id;
  std::vector<std::string> name;
  std::vector<uint8_t> flag;
  std::vector<double> ms;
  std::vector<int16_t> roles_def, roles_rep;
  std::vector<std::string> roles;
  std::vector<int16_t> key_def, key_rep;
  std::vector<std::string> keys;
  std::vector<int16_t> val_def, val_rep;
  std::vector<int32_t> vals;
};

// `rows` rows: row i has i % 3 roles and, for odd i, a map {"k<i>": [i, i+1]}
// plus an entry "e" with an empty list.
Columns MakeColumns(int rows) {
  Columns c;
  for (int i = 0; i < rows; ++i) {
    // The shift puts the ids beyond 32 bits from row 1 on (8589934592), so a reader that kept just
    // the low half would return zeros.
    c.id.push_back(int64_t{i} << 33);
    // Every fourth text is empty and the rest repeat a few names, for instance "name1" in rows 1
    // and 6, which covers zero-length values and gives a dictionary something to share.
    c.name.push_back(i % 4 == 0 ? "" : "name" + std::to_string(i % 5));
    c.flag.push_back(i % 3 == 1);
    c.ms.push_back(i * 0.5);
    const int roles = i % 3;
    // An empty list still takes one level entry, at definition level 0 and without a value.
    // Without it the row would vanish from the column.
    if (roles == 0) {
      c.roles_def.push_back(0);
      c.roles_rep.push_back(0);
    }
    for (int r = 0; r < roles; ++r) {
      c.roles_def.push_back(1);
      // Repetition level 0 starts a new row and 1 continues the list. Row 2 gives definition
      // levels 1, 1, repetition levels 0, 1 and the texts "role0", "role1".
      c.roles_rep.push_back(r == 0 ? 0 : 1);
      c.roles.push_back("role" + std::to_string(r));
    }
    // An even row has an empty map, which both the key column and the value column must record
    // with an entry of their own.
    if (i % 2 == 0) {
      c.key_def.push_back(0), c.key_rep.push_back(0), c.val_def.push_back(0), c.val_rep.push_back(0);
      continue;
    }
    c.key_def.insert(c.key_def.end(), {1, 1});
    c.key_rep.insert(c.key_rep.end(), {0, 1});
    c.keys.push_back("k" + std::to_string(i));
    c.keys.push_back("e");
    // Row 1 holds {"k1": [1, 2], "e": []}. The integers 1 and 2 reach the maximum level 2; the
    // empty list under "e" stops at 1, because the map entry exists but has no element. That makes
    // three level entries for two values.
    c.val_def.insert(c.val_def.end(), {2, 2, 1});
    // Level 0 opens the row, 2 adds an element to the same inner list, and 1 starts the next map
    // entry.
    c.val_rep.insert(c.val_rep.end(), {0, 2, 1});
    c.vals.push_back(i);
    c.vals.push_back(i + 1);
  }
  return c;
}

// The views borrow from the strings in `v`, so `v` must outlive them and stay unchanged.
std::vector<std::string_view> Views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Writes the same columns into each of `groups` row groups, so the file holds `groups` times the
// rows in `c`. An Error converts to true on failure, hence EXPECT_FALSE around the calls. A failed
// write is reported, but the function goes on and still returns bytes.
std::string WriteNested(const Schema& schema, const Columns& c, const WriterProperties& props, int groups = 1) {
  std::string out;
  FileWriter w(out, schema, props);
  const size_t rows = c.id.size();
  for (int g = 0; g < groups; ++g) {
    EXPECT_FALSE(w.StartRowGroup());
    // Each call moves on to the next leaf column, so the writes below must follow the schema's
    // order and cover all seven columns before the row group is closed.
    auto col = [&] { return *w.NextColumn(); };
    EXPECT_FALSE(col()->WriteInt64(c.id, {}, {}));
    auto names = Views(c.name);
    EXPECT_FALSE(col()->WriteByteArray(names, {}, {}));
    EXPECT_FALSE(col()->WriteBool(c.flag, {}, {}));
    EXPECT_FALSE(col()->WriteDouble(c.ms, {}, {}));
    auto roles = Views(c.roles);
    EXPECT_FALSE(col()->WriteByteArray(roles, c.roles_def, c.roles_rep));
    auto keys = Views(c.keys);
    EXPECT_FALSE(col()->WriteByteArray(keys, c.key_def, c.key_rep));
    EXPECT_FALSE(col()->WriteInt32(c.vals, c.val_def, c.val_rep));
    EXPECT_FALSE(w.CloseRowGroup());
  }
  // `out` is a complete file just after Close, so it must not be read or returned earlier.
  EXPECT_FALSE(w.Close());
  (void)rows;
  return out;
}

// Copies the views into strings, so the result stays valid when the chunk, often a temporary, is
// destroyed.
std::vector<std::string> Texts(const ColumnChunk& c) { return {c.bytes.begin(), c.bytes.end()}; }

TEST(FileReader, ReadsBackWhatTheWriterWrote) {
  const Schema schema = NestedSchema();
  // The 64-byte page size forces splits, since 700 ids alone take 5600 bytes in PLAIN form,
  // whereas 1 MiB leaves the small cases whole. The case with no rows still writes and reads a row
  // group.
  struct Case {
    std::string name;
    int rows;
    bool dictionary;
    size_t page_size;
    int groups;
  } cases[] = {
      {"plain, one page", 10, false, size_t{1} << 20, 1},
      {"dictionaries", 10, true, size_t{1} << 20, 1},
      {"many small pages", 700, false, 64, 1},
      {"dictionaries over many pages", 700, true, 64, 1},
      {"two row groups", 5, false, size_t{1} << 20, 2},
      {"no rows", 0, false, size_t{1} << 20, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Columns c = MakeColumns(k.rows);
    WriterProperties props;
    props.dictionary_default = k.dictionary;
    props.data_page_size = k.page_size;
    const std::string file = WriteNested(schema, c, props, k.groups);
    auto r = FileReader::Open(file);
    ASSERT_TRUE(r) << r.error().Text();
    const FileReader& f = **r;
    // Both the total and the group count follow from WriteNested repeating the same columns for
    // each group.
    EXPECT_EQ(f.NumRows(), k.rows * k.groups);
    ASSERT_EQ(f.NumRowGroups(), static_cast<size_t>(k.groups));
    ASSERT_EQ(f.FileSchema().Columns().size(), 7u);
    EXPECT_EQ(f.FileSchema().Columns()[6].dotted, "reasons.key_value.value.list.element");
    // Two repeated groups lie above this leaf, the map's entries and the inner list, and they
    // alone raise the level.
    EXPECT_EQ(f.FileSchema().Columns()[6].max_def, 2);
    for (int g = 0; g < k.groups; ++g) {
      // One budget serves all seven columns of the group, as it would in a real read. These files
      // are small, so it starts at the 64 MiB minimum.
      ReadBudget budget(file.size());
      auto col = [&](size_t i) {
        auto chunk = f.ReadColumn(g, i, budget);
        EXPECT_TRUE(chunk) << chunk.error().Text();
        // A failed read yields an empty chunk, so the comparisons below fail normally instead of
        // dereferencing an error. Moving a chunk keeps its text views valid, because the decoded
        // pages stay where they are on the heap and just their pointers move.
        return chunk ? std::move(*chunk) : ColumnChunk{};
      };
      EXPECT_EQ(col(0).i64, c.id);
      EXPECT_EQ(Texts(col(1)), c.name);
      EXPECT_EQ(col(2).flags, c.flag);
      EXPECT_EQ(col(3).f64, c.ms);
      // The chunk is kept in a variable because its values and both level lists are compared, and
      // a second read would charge the budget again.
      ColumnChunk roles = col(4);
      EXPECT_EQ(Texts(roles), c.roles);
      EXPECT_EQ(roles.def, c.roles_def);
      EXPECT_EQ(roles.rep, c.roles_rep);
      ColumnChunk keys = col(5);
      EXPECT_EQ(Texts(keys), c.keys);
      EXPECT_EQ(keys.def, c.key_def);
      ColumnChunk vals = col(6);
      EXPECT_EQ(vals.i32, c.vals);
      EXPECT_EQ(vals.def, c.val_def);
      EXPECT_EQ(vals.rep, c.val_rep);
    }
  }
}

// A hand-built file with one INT32 column "v" (required or optional) in
// one row group, from the given pages, so that counts, codecs and page kinds
// can be set freely.
struct HandPage {
  // The numbers are those of the Parquet format: 0 is a data page, 2 a dictionary page and 3 a
  // version-2 data page.
  int32_t type = 0;  // DATA_PAGE
  // 0 is PLAIN. The tests also use 5 for DELTA_BINARY_PACKED, 6 for DELTA_LENGTH_BYTE_ARRAY, 8 for
  // RLE_DICTIONARY and 9 for BYTE_STREAM_SPLIT.
  int32_t encoding = 0;
  int64_t num_values = 0;
  std::string body;  // as stored (compressed when the codec says so)
  int64_t uncompressed = -1;  // -1: the body's size
};

// Rows are stated in three places: the footer total, the row group and the chunk's value count.
// All follow `rows` unless overridden, so a test sets just the number that should disagree.
struct HandFile {
  bool optional = false;
  int32_t column_type = 1;  // INT32
  // 0 is uncompressed, 1 Snappy, 2 GZIP and 6 ZSTD. Build does not compress anything, so the page
  // bodies must already match this codec.
  int32_t codec = 0;
  int64_t rows = 0;
  int64_t footer_rows = -1;  // -1: rows
  int64_t chunk_values = -1;  // -1: rows
  std::vector<HandPage> pages;
  std::string footer_extra = {};  // raw Thrift fields appended to the footer
  // Writes column v's annotation fields (after its name).
  std::function<void(ThriftWriter&)> annotate = {};

  // Lays out the leading magic, the pages, the footer, the footer's length and the closing magic.
  // Nothing is checked for consistency, which is what lets the error tests state false counts.
  // Thrift fields are written in rising id order, so a new field belongs at its id's place.
  std::string Build() const {
    std::string out = "PAR1";
    // The first page starts right after the 4-byte magic, and this offset goes into the footer
    // below.
    const int64_t start = 4;
    for (const HandPage& p : pages) {
      // A page header is a Thrift struct of its own, so it gets a fresh writer and its own stop
      // byte, and the body follows directly.
      ThriftWriter t(out);
      t.I32(1, p.type);
      t.I32(2, static_cast<int32_t>(p.uncompressed < 0 ? p.body.size() : p.uncompressed));
      t.I32(3, static_cast<int32_t>(p.body.size()));
      // The detail struct's field id depends on the page kind: 5 for a data page, 7 for a
      // dictionary page, 8 for a version-2 data page.
      t.BeginStruct(p.type == 2 ? 7 : (p.type == 3 ? 8 : 5));
      t.I32(1, static_cast<int32_t>(p.num_values));
      t.I32(2, p.encoding);
      // Data page headers also name the encodings of the definition and repetition levels, here 3
      // for RLE. Dictionary pages have no levels.
      if (p.type != 2) {
        t.I32(3, 3);
        t.I32(4, 3);
      }
      t.EndStruct();
      t.Stop();
      out += p.body;
    }
    // The chunk's size takes in the page headers as well as the bodies, so it is everything
    // written after the magic.
    const int64_t size = static_cast<int64_t>(out.size()) - start;
    std::string footer;
    ThriftWriter t(footer);
    t.I32(1, 1);
    // The schema is a flat list in depth-first order: a root that states one child, then column v.
    t.BeginList(2, ThriftWriter::kStruct, 2);
    t.BeginStructValue();
    t.Binary(4, "schema");
    t.I32(5, 1);
    t.EndStruct();
    t.BeginStructValue();
    t.I32(1, column_type);
    t.I32(3, optional ? 1 : 0);
    t.Binary(4, "v");
    // The annotation fields have ids 6 and 10, so they must come after the name, which is field 4.
    if (annotate) annotate(t);
    t.EndStruct();
    t.I64(3, footer_rows < 0 ? rows : footer_rows);
    t.BeginList(4, ThriftWriter::kStruct, 1);
    t.BeginStructValue();
    t.BeginList(1, ThriftWriter::kStruct, 1);
    t.BeginStructValue();
    t.I64(2, start);
    t.BeginStruct(3);
    t.I32(1, column_type);
    t.BeginList(2, ThriftWriter::kI32, 1);
    t.I32Value(0);
    t.BeginList(3, ThriftWriter::kBinary, 1);
    t.BinaryValue("v");
    t.I32(4, codec);
    t.I64(5, chunk_values < 0 ? rows : chunk_values);
    t.I64(6, size);
    t.I64(7, size);
    // This is the chunk's sole page offset, even when a dictionary page comes first, so reading
    // starts at that dictionary page.
    t.I64(9, start);
    t.EndStruct();
    t.EndStruct();
    t.I64(2, size);
    // The row group states `rows` whatever `footer_rows` says, so the two can be made to disagree.
    t.I64(3, rows);
    t.EndStruct();
    // The extra fields go in before the stop byte and are counted in the footer length, so the
    // reader meets them as part of the footer.
    footer += footer_extra;
    t.Stop();
    out += footer;
    out += Le32(static_cast<uint32_t>(footer.size()));
    out += "PAR1";
    return out;
  }
};

std::string PlainInts(std::initializer_list<int32_t> v) {
  std::string s;
  for (int32_t x : v) s += Le32(static_cast<uint32_t>(x));
  return s;
}

std::string Snappy(std::string_view in) {
  std::string out;
  snappy::Compress(in.data(), in.size(), &out);
  return out;
}

// Optional-column page body: definition levels (all 1) then the values.
std::string OptionalBody(int n, std::string values) {
  std::string levels;
  // All entries are present, so a level bit width of 1 is enough and `values` should hold `n`
  // values. The column is not repeated, so the page has no repetition levels, and the levels' byte
  // length comes first.
  std::vector<int16_t> def(static_cast<size_t>(n), 1);
  internal::AppendRleHybrid<int16_t>(def, 1, levels);
  return Le32(static_cast<uint32_t>(levels.size())) + levels + values;
}

// Open and ReadColumn failures come back the same way, so one table can hold errors from both. The
// reader ends with this call and `file` may be a temporary, so callers should use just the numbers
// the chunk itself owns.
Expected<ColumnChunk> ReadOnly(const std::string& file, ReadBudget* budget = nullptr) {
  auto r = FileReader::Open(file);
  if (!r) return tl::unexpected(r.error());
  ReadBudget own(file.size());
  return (*r)->ReadColumn(0, 0, budget ? *budget : own);
}

// A DELTA_BINARY_PACKED run of 7, -1, 2^30: one block of 128 values in four
// miniblocks, minimum delta -8, the first miniblock 31 bits wide.
std::string DeltaInts() {
  // 128 is the varint 80 01, and zigzag turns 7 into 14, the byte 0E. The `s` suffix matters for
  // the bit widths below, where a plain literal would end at its first zero byte.
  std::string s = "\x80\x01\x04\x03\x0E"s;  // 128, 4, 3 values, first zigzag(7)
  s += "\x0F"s;                                 // min delta zigzag(-8)
  s += "\x1F\x00\x00\x00"s;                     // bit widths
  // A miniblock is stored whole, 32 values of 31 bits or 124 bytes, though just two deltas are
  // used. The other three have width 0 and take no bytes.
  std::string packed(32 * 31 / 8, '\0');
  // The deltas are -8 and 2^30 + 1. Less the minimum they become 0 and 2^30 + 9, which needs 31
  // bits. The first is already in place as zero bits.
  const uint64_t second = (uint64_t{1} << 30) + 9;  // delta 2^30 + 1, less the minimum -8
  for (int b = 0; b < 31; ++b) {
    // Values are packed from the lowest bit up, so the second one fills bits 31 to 61, starting at
    // the top bit of byte 3.
    const int bit = 31 + b;  // value 1 of the miniblock
    if ((second >> b) & 1) packed[static_cast<size_t>(bit >> 3)] |= static_cast<char>(1 << (bit & 7));
  }
  return s + packed;
}

// The PLAIN bytes of `plain` split into byte streams.
std::string Split(std::string_view plain, size_t width) {
  const size_t n = plain.size() / width;
  std::string out(plain.size(), '\0');
  for (size_t k = 0; k < n; ++k) {
    // Byte b of value k moves to b * n + k. With three 4-byte values, byte 2 of value 1 goes from
    // position 6 to position 7. The input length must be a multiple of `width`.
    for (size_t b = 0; b < width; ++b) out[b * n + k] = plain[k * width + b];
  }
  return out;
}

TEST(FileReader, DecodesCompressedAndDictionaryPages) {
  const std::string plain = PlainInts({7, -1, 1 << 30});
  std::string dict_body = "\x01"s;  // bit width 1, then a bit-packed group: 1, 0, 1
  dict_body += "\x03\x05"s;
  // Three INT32 values take 12 bytes, which the compressed cases must state as the uncompressed
  // size because their bodies have another length.
  struct Case {
    std::string name;
    HandFile file;
  } cases[] = {
      {"uncompressed", {.rows = 3, .pages = {{.num_values = 3, .body = plain}}}},
      {"snappy", {.codec = 1, .rows = 3, .pages = {{.num_values = 3, .body = Snappy(plain), .uncompressed = 12}}}},
      {"gzip", {.codec = 2, .rows = 3, .pages = {{.num_values = 3, .body = *compress::Gzip(plain), .uncompressed = 12}}}},
      {"two pages", {.rows = 3, .pages = {{.num_values = 1, .body = PlainInts({7})}, {.num_values = 2, .body = PlainInts({-1, 1 << 30})}}}},
      {"delta binary packed", {.rows = 3, .pages = {{.encoding = 5, .num_values = 3, .body = DeltaInts()}}}},
      {"byte stream split", {.rows = 3, .pages = {{.encoding = 9, .num_values = 3, .body = Split(plain, 4)}}}},
      {"optional column",
       {.optional = true, .rows = 3, .pages = {{.num_values = 3, .body = OptionalBody(3, plain)}}}},
      {"dictionary",
       {.rows = 3,
        .pages = {{.type = 2, .num_values = 2, .body = PlainInts({1 << 30, 7})},
                  {.encoding = 8, .num_values = 3, .body = "\x01\x03\x01"s}}}},
  };
  // Byte 01 is the index bit width, 03 announces one bit-packed group of eight, and 05 holds the
  // bits 1, 0, 1 from the lowest up. The 7 is the dictionary case's position in the table, so a
  // case inserted before it shifts this index.
  cases[7].file.pages[1].body = "\x01\x03\x05"s;  // indexes 1, 0, 1
  for (const Case& c : cases) {
    auto chunk = ReadOnly(c.file.Build());
    ASSERT_TRUE(chunk) << c.name << ": " << chunk.error().Text();
    // The dictionary has two entries, 2^30 and 7, so indexes 1, 0, 1 give 7, 2^30, 7 rather than
    // the numbers the other cases share.
    if (c.name == "dictionary") {
      EXPECT_EQ(chunk->i32, (std::vector<int32_t>{7, 1 << 30, 7})) << c.name;
    } else {
      EXPECT_EQ(chunk->i32, (std::vector<int32_t>{7, -1, 1 << 30})) << c.name;
    }
  }
}

TEST(FileReader, RefusesBadFilesWithExactErrors) {
  const std::string plain = PlainInts({7, -1, 1 << 30});
  // Well-formed structs nested 40 deep, beyond the limit of 32, in a field id the footer does not
  // define. The reader must therefore bound its depth even while skipping what it does not know.
  auto deep = [] {
    std::string s;
    ThriftWriter t(s);
    for (int i = 0; i < 40; ++i) t.BeginStruct(20);
    for (int i = 0; i < 40; ++i) t.EndStruct();
    return s;
  };
  // Claims a million elements and writes none. What remains is the footer's own stop byte, hence
  // the "1 bytes left" in the expected text.
  auto long_list = [] {
    std::string s;
    ThriftWriter t(s);
    t.BeginList(20, ThriftWriter::kI32, 1000000);
    return s;
  };
  // Each file is meant to break one rule. Index byte 39 read two bits at a time is 1, 2, 3, so 2
  // is the first index past a two-entry dictionary. In the two-billion case a five-byte run header
  // claims 2^31 - 1 levels, and the refused 12884901888 bytes are 6 for each of the 2^31 values
  // the chunk states, far above the 64 MiB budget.
  struct Case {
    std::string name;
    HandFile file;
    std::string want;
  } cases[] = {
      {"footer rows disagree with the row groups",
       {.rows = 3, .footer_rows = 5, .pages = {{.num_values = 3, .body = plain}}},
       "parquet: footer states 5 rows, its row groups hold 3"},
      {"chunk count above its pages",
       {.optional = true, .rows = 4, .pages = {{.num_values = 3, .body = OptionalBody(3, plain)}}},
       "parquet: column v: chunk ends after 3 of 4 values"},
      {"pages above the chunk count",
       {.optional = true, .rows = 2, .chunk_values = 2, .pages = {{.num_values = 3, .body = OptionalBody(3, plain)}}},
       "parquet: column v: pages hold more than the chunk's 2 values"},
      {"required column with more entries than rows",
       {.rows = 2, .chunk_values = 3, .pages = {{.num_values = 3, .body = plain}}},
       "parquet: column v: chunk holds 3 entries for 2 rows"},
      {"values missing from the page",
       {.rows = 3, .pages = {{.num_values = 3, .body = PlainInts({1, 2})}}},
       "parquet: column v: page values: 3 values exceed the page"},
      {"uncompressed page with two sizes",
       {.rows = 3, .pages = {{.num_values = 3, .body = plain, .uncompressed = 13}}},
       "parquet: column v: uncompressed page states 13 bytes but holds 12"},
      {"snappy page larger than stated",
       {.codec = 1, .rows = 3, .pages = {{.num_values = 3, .body = Snappy(plain), .uncompressed = 11}}},
       "parquet: column v: page: snappy: block holds 12 bytes, expected 11"},
      {"gzip page larger than stated",
       {.codec = 2, .rows = 3, .pages = {{.num_values = 3, .body = *compress::Gzip(plain), .uncompressed = 11}}},
       "parquet: column v: page: gzip: data longer than 11 bytes"},
      {"gzip page smaller than stated",
       {.codec = 2, .rows = 3, .pages = {{.num_values = 3, .body = *compress::Gzip(plain), .uncompressed = 16}}},
       "parquet: column v: page: gzip: data of 12 bytes, expected 16"},
      {"codec without a decoder",
       {.codec = 6, .rows = 3, .pages = {{.num_values = 3, .body = plain}}},
       "parquet: column v: unsupported codec ZSTD"},
      {"version-2 data page",
       {.rows = 3, .pages = {{.type = 3, .num_values = 3, .body = plain}}},
       "parquet: column v: unsupported page DATA_PAGE_V2"},
      {"delta encoding of byte arrays on integers",
       {.rows = 3, .pages = {{.encoding = 6, .num_values = 3, .body = plain}}},
       "parquet: column v: unsupported encoding DELTA_LENGTH_BYTE_ARRAY"},
      {"delta run of another length",
       {.rows = 2, .pages = {{.encoding = 5, .num_values = 2, .body = DeltaInts()}}},
       "parquet: column v: page values: delta run of 3 values where 2 belong"},
      {"delta miniblock cut short",
       {.rows = 3, .pages = {{.encoding = 5, .num_values = 3, .body = DeltaInts().substr(0, 60)}}},
       "parquet: column v: page values: delta miniblock past the data"},
      {"dictionary index out of range",
       {.rows = 3,
        .pages = {{.type = 2, .num_values = 2, .body = PlainInts({1, 2})},
                  {.encoding = 8, .num_values = 3, .body = "\x02\x03\x39"s}}},
       "parquet: column v: page values: dictionary indexes: value 2 above the maximum 1"},
      {"indexes without a dictionary",
       {.rows = 3, .pages = {{.encoding = 8, .num_values = 3, .body = "\x01\x03\x05"s}}},
       "parquet: column v: page values: dictionary indexes without a dictionary page"},
      {"definition level above the maximum",
       {.optional = true, .rows = 1, .pages = {{.num_values = 1, .body = Le32(2) + "\x02\x02"s + PlainInts({1})}}},
       "parquet: column v: definition levels: value 2 above the maximum 1"},
      {"fixed-length byte arrays",
       {.column_type = 7, .rows = 3, .pages = {{.num_values = 3, .body = plain}}},
       "unimplemented: FixedLenByteArrayColumnReader"},
      {"96-bit integers",
       {.column_type = 3, .rows = 3, .pages = {{.num_values = 3, .body = plain}}},
       "unimplemented: Int96ColumnReader"},
      {"a few level bytes claiming two billion entries",
       {.optional = true, .rows = int64_t{1} << 31, .pages = {{.num_values = INT32_MAX, .body = Le32(5) + "\xFE\xFF\xFF\xFF\x0F"s}}},
       "parquet: column v: 12884901888 bytes exceed the read's memory budget"},
      {"unknown footer fields nested too deep",
       {.rows = 3, .pages = {{.num_values = 3, .body = plain}}, .footer_extra = deep()},
       "parquet: footer: metadata nested deeper than 32 levels"},
      {"footer list longer than its bytes",
       {.rows = 3, .pages = {{.num_values = 3, .body = plain}}, .footer_extra = long_list()},
       "parquet: footer: list of 1000000 elements exceeds the 1 bytes left"},
  };
  for (const Case& c : cases) {
    auto chunk = ReadOnly(c.file.Build());
    ASSERT_FALSE(chunk) << c.name;
    // The whole text is compared, including the column name, so rewording a reader error means
    // changing this table too.
    EXPECT_EQ(chunk.error().Text(), c.want) << c.name;
  }
}

TEST(FileReader, RefusesDamagedContainers) {
  const Schema schema = NestedSchema();
  const std::string good = WriteNested(schema, MakeColumns(3), WriterProperties{});
  // The last 8 bytes of a file are the footer length and the closing magic, so the length starts 8
  // bytes from the end.
  const uint32_t footer_len = [&] {
    uint32_t v;
    std::memcpy(&v, good.data() + good.size() - 8, 4);
    return v;
  }();
  // Each case damages the container alone. The cut footer keeps an honest length for its half, so
  // it passes the size check and fails in the Thrift parsing.
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"too short", "PAR1PAR1", "parquet: file of 8 bytes is too short"},
      {"no magic", "XXXX" + good.substr(4), "parquet: not a Parquet file (magic bytes missing)"},
      {"encrypted footer", good.substr(0, good.size() - 4) + "PARE", "parquet: encrypted files are not supported"},
      {"footer length beyond the file", good.substr(0, good.size() - 8) + Le32(1u << 30) + "PAR1",
       "parquet: footer of 1073741824 bytes exceeds the file"},
      {"footer cut", "PAR1" + good.substr(good.size() - 8 - footer_len, footer_len / 2) + Le32(footer_len / 2) + "PAR1",
       "parquet: footer: metadata ends early"},
  };
  for (const Case& c : cases) {
    auto r = FileReader::Open(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// Column v's converted type (when not negative) and logical type (the
// union's member, when not 0). TIME and TIMESTAMP members carry the UTC flag
// and the unit (the TimeUnit union's member, when not 0).
std::function<void(ThriftWriter&)> Annotate(int32_t converted, int16_t member = 0, int16_t unit = 0,
                                            bool utc = false) {
  // Captures by value, because the returned function runs later, inside Build, when these
  // arguments are gone.
  return [=](ThriftWriter& t) {
    // The converted type is field 6 and the logical type field 10 of the schema element, so they
    // are written in this order.
    if (converted >= 0) t.I32(6, converted);
    if (member == 0) return;
    t.BeginStruct(10);
    t.BeginStruct(member);
    // Member 7 is TIME and 8 is TIMESTAMP. Other members are written as empty structs, which is
    // enough to name them.
    if (member == 7 || member == 8) {
      t.Bool(1, utc);
      if (unit != 0) {
        t.BeginStruct(2);
        // Units are empty structs too, told apart by their field id: 1 milliseconds, 2
        // microseconds, 3 nanoseconds. Id 4 stands for one the reader does not know.
        t.BeginStruct(unit);
        t.EndStruct();
        t.EndStruct();
      }
    }
    t.EndStruct();
    t.EndStruct();
  };
}

// The annotations that say what an integer column's numbers mean, as the
// schema keeps them: a logical type decides over the converted type beside
// it; a converted type alone is an older writer's.
TEST(FileReader, KeepsTheAnnotationsThatGiveNumbersTheirMeaning) {
  // Builds the expected timestamp text. The third argument is "true" when the annotation came from
  // a converted type alone.
  auto ts = [](std::string_view utc, std::string_view unit, std::string_view converted) {
    return fmt::format(" (Timestamp(isAdjustedToUTC={}, timeUnit={}, is_from_converted_type={}, "
                       "force_set_converted_type=false))",
                       utc, unit, converted);
  };
  // Where both annotations are present and differ, the logical one must win: converted type 10
  // says microseconds, but logical unit 3 gives nanoseconds. An unknown or absent unit must not
  // fail the file; the schema text says so instead.
  struct Case {
    std::string name;
    std::function<void(ThriftWriter&)> annotate;
    std::string want;  // the annotation in the schema text
  } cases[] = {
      {"none", {}, ""},
      {"a 64-bit integer", Annotate(18, 10), ""},
      {"timestamp in milliseconds", Annotate(9, 8, 1, true), ts("true", "milliseconds", "false")},
      {"timestamp in microseconds, local", Annotate(10, 8, 2), ts("false", "microseconds", "false")},
      {"timestamp in nanoseconds", Annotate(-1, 8, 3, true), ts("true", "nanoseconds", "false")},
      {"TIMESTAMP_MILLIS alone", Annotate(9), ts("true", "milliseconds", "true")},
      {"TIMESTAMP_MICROS alone", Annotate(10), ts("true", "microseconds", "true")},
      {"the logical type over the converted type", Annotate(10, 8, 3), ts("false", "nanoseconds", "false")},
      {"timestamp without a unit", Annotate(-1, 8), " (TIMESTAMP of an unknown unit)"},
      {"timestamp of a unit to come", Annotate(-1, 8, 4), " (TIMESTAMP of an unknown unit)"},
      {"time of day", Annotate(8, 7, 2), " (TIME)"},
      {"TIME_MILLIS alone", Annotate(7), " (TIME)"},
      {"decimal", Annotate(5, 5), " (DECIMAL)"},
      {"DECIMAL alone", Annotate(5), " (DECIMAL)"},
      {"date", Annotate(6, 6), " (DATE)"},
  };
  for (const Case& c : cases) {
    // Opening needs just the footer, so a file with no rows and no pages is enough. Column type 2
    // is INT64.
    const HandFile f{.column_type = 2, .pages = {}, .annotate = c.annotate};
    auto r = FileReader::Open(f.Build());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(PrintSchema(*(*r)->FileSchema().Columns()[0].node), "required int64 field_id=-1 v" + c.want + ";\n")
        << c.name;
  }
}

TEST(ReadBudget, ChargesAreSharedAndRefusedWhole) {
  ReadBudget b = ReadBudget::Of(100);
  EXPECT_FALSE(b.Charge(60, "a"));
  // 40 bytes are left, so a charge of 41 must fail and leave those 40 untouched rather than take a
  // part.
  Error err = b.Charge(41, "b");
  EXPECT_EQ(err.Text(), "b: 41 bytes exceed the read's memory budget");
  EXPECT_EQ(b.Left(), 40);
  // 256 times one byte is below the minimum, so the budget is raised to 64 MiB. A 1 MiB file is
  // above it and gets the full 256 MiB.
  EXPECT_EQ(ReadBudget(1).Left(), ReadBudget::kMinBudget);
  EXPECT_EQ(ReadBudget(size_t{1} << 20).Left(), int64_t{256} << 20);
}

}  // namespace
}  // namespace quorb::libs::parquet
