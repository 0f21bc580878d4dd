/*
 * Checks the Parquet writer from its encodings up to whole files: level runs and Thrift fields
 * against exact bytes, the columns a schema derives, and the file writer's refusals and page
 * layout. The writer tests share a schema of one flat and one list column and follow one order of
 * calls: start a row group, take columns in schema order, close the row group, close the file.
 * Output gathers in a string, so the finished bytes can be examined. The page test walks them with
 * its own small reader of the compact protocol.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include <string>
#include <vector>

#include "libs/parquet/rle.h"
#include "libs/parquet/schema.h"
#include "libs/parquet/thrift.h"
#include "libs/parquet/writer.h"

namespace quorb::libs::parquet {
namespace {

using namespace std::string_literals;

TEST(RleHybrid, RunsAndBitPackedGroups) {
  struct Case {
    std::string name;
    std::vector<int16_t> values;
    int width;
    // The lowest bit of a header picks the form, with the count above it: 0x03 is one bit-packed
    // group of eight, 0x10 a run of eight. A group fills up from the values that follow: a 1 and
    // eight 2s leave a single 2 after the first group, so 0x05 announces two groups, the second
    // padded with zeros. The s suffix keeps zero bytes, at which a plain literal would end.
    std::string want;
  } cases[] = {
      {"eight equal values make one run", {0, 0, 0, 0, 0, 0, 0, 0}, 1, "\x10\x00"s},
      {"short input is one padded group", {1, 0, 1}, 1, "\x03\x05"s},
      {"two-bit values pack LSB first", {3, 2, 1, 0, 3, 2, 1, 0}, 2, "\x03\x1B\x1B"s},
      {"literals fill their group before a run", {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 2,
       "\x03\xA9\xAA\x10\x02"s},
      {"a run too short after filling stays literal", {1, 2, 2, 2, 2, 2, 2, 2, 2}, 2, "\x05\xA9\xAA\x02\x00"s},
      {"run values take whole bytes", std::vector<int16_t>(20, 300), 9, "\x28\x2C\x01"s},
  };
  for (const Case& c : cases) {
    std::string out;
    internal::AppendRleHybrid<int16_t>(c.values, c.width, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Thrift, CompactFieldsListsAndStructs) {
  std::string out;
  internal::ThriftWriter w(out);
  w.I32(1, -1);          // delta 1, zigzag 1
  w.I64(3, 300);         // delta 2, zigzag 600
  w.BeginStruct(20);     // delta 17: long form
  w.Bool(1, true);
  w.EndStruct();
  w.BeginList(21, internal::ThriftWriter::kBinary, 2);
  w.BinaryValue("a");
  w.BinaryValue("");
  w.Stop();
  // A field header has the id delta in its high four bits and the type in the low four. Delta 17
  // does not fit, so 0x0C is followed by the id itself, 20 as zigzag 0x28. Ids restart from 0
  // inside the struct (0x11) and go on from 20 after it (0x19). The literal is split because the
  // \x01 escape would take the a as a hex digit.
  EXPECT_EQ(out, "\x15\x01\x26\xD8\x04\x0C\x28\x11\x00\x19\x28\x01" "a\x00\x00"s);
}

Node Leaf(std::string name, Type t = Type::kInt32, Repetition r = Repetition::kRequired) {
  return Node::Primitive(std::move(name), r, t);
}

TEST(Schema, LevelsAndRefusals) {
  auto s = Schema::Make(Node::Group(
      "r", Repetition::kRequired, {},
      {Leaf("a"), Node::Group("l", Repetition::kRequired, LogicalType::List(),
                              {Node::Group("list", Repetition::kRepeated, {},
                                           {Leaf("element", Type::kByteArray, Repetition::kOptional)})})}));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Columns().size(), 2u);
  EXPECT_EQ(s->Columns()[1].dotted, "l.list.element");
  // Required nodes add no level; the repeated group and the optional leaf add one definition level
  // each, and only the group adds a repetition level.
  EXPECT_EQ(s->Columns()[1].max_def, 2);
  EXPECT_EQ(s->Columns()[1].max_rep, 1);
  Schema copy = *s;
  // A copied schema must point its columns into its own tree; pointers into the original's would
  // dangle once that is gone.
  EXPECT_EQ(copy.Columns()[1].node, &copy.Root().children[1].children[0].children[0]);

  struct Bad {
    Node root;
    std::string error;
  } bad[] = {
      {Leaf("x"), "schema root must be a group"},
      {Node::Group("r", Repetition::kRequired, {}, {}), "group node r has no children"},
      {Node::Group("r", Repetition::kRequired, {}, {Leaf("a"), Leaf("a")}), "group node r repeats the name a"},
      {Node::Group("r", Repetition::kRequired, {}, {Leaf("")}), "schema node without a name"},
  };
  for (const Bad& b : bad) {
    auto got = Schema::Make(b.root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), b.error);
  }
}

// Column a is flat and takes no levels. For l.list.element both maximum levels are 1: definition 1
// is an element and 0 an empty list, repetition 0 starts a record and 1 continues it.
Schema TwoColumns() {
  return *Schema::Make(Node::Group(
      "r", Repetition::kRequired, {},
      {Leaf("a", Type::kByteArray),
       Node::Group("l", Repetition::kRequired, LogicalType::List(),
                   {Node::Group("list", Repetition::kRepeated, {}, {Leaf("element", Type::kInt32)})})}));
}

TEST(FileWriter, RefusesBadBatches) {
  const Schema schema = TwoColumns();
  const WriterProperties props;
  const std::vector<std::string_view> one = {"x"};
  const std::vector<int32_t> two = {1, 2};
  // Definition levels {1, 0} hold one full entry for two values. {1, 2} also has just one entry at
  // the maximum of 1, yet the level out of range must be reported, not the count.
  struct Case {
    std::string name;
    size_t column;  // 0: a, 1: l.list.element
    std::function<Error(ColumnWriter*)> write;
    std::string error;
  } cases[] = {
      {"levels for a flat column",
       0, [&](ColumnWriter* a) { return a->WriteByteArray(one, std::vector<int16_t>{0}, std::vector<int16_t>{0}); },
       "column a: levels given for a column without nesting"},
      {"wrong value type", 0, [&](ColumnWriter* a) { return a->WriteInt32(two, {}, {}); },
       "column a: written with the wrong value type"},
      {"values without a full entry",
       1, [&](ColumnWriter* l) { return l->WriteInt32(two, std::vector<int16_t>{1, 0}, std::vector<int16_t>{0, 0}); },
       "column l.list.element: 2 values for 1 entries at the maximum definition level"},
      {"level over the maximum",
       1, [&](ColumnWriter* l) { return l->WriteInt32(two, std::vector<int16_t>{1, 2}, std::vector<int16_t>{0, 1}); },
       "column l.list.element: level entry 1 (2, 1) out of range"},
      {"first entry continues a record",
       1, [&](ColumnWriter* l) { return l->WriteInt32(two, std::vector<int16_t>{1, 1}, std::vector<int16_t>{1, 1}); },
       "column l.list.element: the first entry does not start a record"},
      {"level lists of unequal length",
       1, [&](ColumnWriter* l) { return l->WriteInt32(two, std::vector<int16_t>{1, 1}, std::vector<int16_t>{0}); },
       "column l.list.element: 2 definition and 1 repetition levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    FileWriter w(out, schema, props);
    // An Error is true when it holds a failure, so ASSERT_FALSE means success; the result of
    // NextColumn is the other way round.
    ASSERT_FALSE(w.StartRowGroup());
    ColumnWriter* a = *w.NextColumn();
    // Columns come in schema order, so the list cases must first give column a a valid value.
    if (c.column == 1) {
      ASSERT_FALSE(a->WriteByteArray(one, {}, {}));
    }
    Error err = c.write(c.column == 0 ? a : *w.NextColumn());
    EXPECT_EQ(err.Text(), c.error);
    // The failure stays: closing returns it again.
    EXPECT_EQ(w.CloseRowGroup().Text(), c.error);
    EXPECT_EQ(w.Close().Text(), c.error);
  }
}

TEST(FileWriter, ColumnsMustAgreeOnRows) {
  const Schema schema = TwoColumns();
  const WriterProperties props;
  std::string out;
  FileWriter w(out, schema, props);
  ASSERT_FALSE(w.StartRowGroup());
  const std::vector<std::string_view> a = {"x", "y"};
  ASSERT_FALSE((*w.NextColumn())->WriteByteArray(a, {}, {}));
  // One record holding two elements.
  const std::vector<int32_t> v = {1, 2};
  // Repetition 1 continues the record, so this is one row against two in column a. The write
  // succeeds; the mismatch shows only when the row group closes.
  ASSERT_FALSE((*w.NextColumn())->WriteInt32(v, std::vector<int16_t>{1, 1}, std::vector<int16_t>{0, 1}));
  EXPECT_EQ(w.CloseRowGroup().Text(), "column l.list.element: 1 rows, row group has 2");
}

TEST(FileWriter, UnwrittenColumnsFailTheRowGroup) {
  const Schema schema = TwoColumns();
  const WriterProperties props;
  std::string out;
  FileWriter w(out, schema, props);
  ASSERT_FALSE(w.StartRowGroup());
  // Taking a column counts it even though nothing is written to it, hence 1 of 2 below.
  ASSERT_TRUE(w.NextColumn());
  EXPECT_EQ(w.CloseRowGroup().Text(), "row group closed after 1 of 2 columns");
}

TEST(FileWriter, RefusesAByteArrayThePageCannotHold) {
  // A view of reserved, never touched address space stands for the text.
  const size_t size = kMaxByteArraySize + 1;
  // The size is one byte over the limit. The refusal has to come from the length alone, as copying
  // the view would read through about 2 GiB.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const Schema schema = TwoColumns();
  const WriterProperties props;
  std::string out;
  FileWriter w(out, schema, props);
  ASSERT_FALSE(w.StartRowGroup());
  const std::vector<std::string_view> values = {"ok", std::string_view(static_cast<const char*>(p), size)};
  Error err = (*w.NextColumn())->WriteByteArray(values, {}, {});
  EXPECT_EQ(err.Text(), "column a: value 1 has 2147418113 bytes, more than the 2147418112 a page holds");
  munmap(p, size);
}

TEST(FileWriter, WritesMagicAndFooter) {
  const Schema schema = TwoColumns();
  const WriterProperties props;
  std::string out;
  FileWriter w(out, schema, props);
  ASSERT_FALSE(w.StartRowGroup());
  ASSERT_FALSE((*w.NextColumn())->WriteByteArray(std::vector<std::string_view>{"x"}, {}, {}));
  // Definition level 0 without a value is an empty list, which still makes the one row that column
  // a has.
  ASSERT_FALSE((*w.NextColumn())->WriteInt32({}, std::vector<int16_t>{0}, std::vector<int16_t>{0}));
  ASSERT_FALSE(w.CloseRowGroup());
  ASSERT_FALSE(w.Close());
  // The opening magic, the 4-byte footer length and the closing magic take 12 bytes. The length
  // sits 8 bytes before the end, and the footer must be smaller than what remains, since the pages
  // need room too.
  ASSERT_GT(out.size(), 12u);
  EXPECT_TRUE(out.starts_with("PAR1"));
  EXPECT_TRUE(out.ends_with("PAR1"));
  uint32_t footer = 0;
  std::memcpy(&footer, out.data() + out.size() - 8, 4);
  EXPECT_LT(footer, out.size() - 12);
  EXPECT_EQ(w.Close().Text(), "the file is closed");
}

// Reads what the page-boundary test needs of the compact protocol: the
// page header's type, compressed size and data page entry count.
struct PageInfo {
  // Type stays -1 if the header has no such field, so it cannot pass for a data page, which is 0.
  int32_t type = -1, size = 0, entries = 0;
};

class CompactReader {
 public:
  explicit CompactReader(std::string_view in) : in_(in) {}
  size_t Pos() const { return pos_; }
  // Leaves Pos() just past the header, at the page body. The callback must read the value of a
  // field it takes and leave one it declines unread, for ReadStruct to skip. Depth separates equal
  // ids: field 1 is the page type at the top and the entry count one level down.
  PageInfo PageHeader() {
    PageInfo info;
    ReadStruct([&](int16_t id, int type, int depth) {
      if (depth == 0 && id == 1) info.type = static_cast<int32_t>(Zigzag(Varint()));
      else if (depth == 0 && id == 3) info.size = static_cast<int32_t>(Zigzag(Varint()));
      else if (depth == 1 && id == 1 && type == 5) info.entries = static_cast<int32_t>(Zigzag(Varint()));
      else return false;
      return true;
    }, 0);
    return info;
  }

 private:
  // Seven bits per byte, lowest first, with the high bit set while more follow: D8 04 is 88 + 4 *
  // 128 = 600, which Zigzag turns into 300.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  static int64_t Zigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
  // Calls `take(id, type, depth)` for each field; skips the fields it does
  // not take. Handles the types page headers use.
  template <class F>
  void ReadStruct(F take, int depth) {
    // Each nested struct counts ids from 0, while the outer call keeps its own last id.
    int16_t last = 0;
    for (;;) {
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      if (b == 0) return;
      const int type = b & 0x0F;
      // A zero delta means the id follows as a varint. With last at 3, byte 0x2C is field 5 of
      // type 12, a struct.
      const int16_t id = (b >> 4) ? static_cast<int16_t>(last + (b >> 4)) : static_cast<int16_t>(Zigzag(Varint()));
      last = id;
      if (take(id, type, depth)) continue;
      // Booleans (types 1 and 2) have their value in the header byte, so there is nothing to skip
      // for them.
      if (type == 12) {
        ReadStruct(take, depth + 1);
      } else if (type == 5 || type == 6 || type == 4) {
        Varint();
      } else if (type == 8) {
        // The right side is evaluated first, so the length is added to the position after the
        // varint.
        pos_ += Varint();
      }
    }
  }
  std::string_view in_;
  size_t pos_ = 0;
};

TEST(FileWriter, DataPagesStartAtRecordBoundaries) {
  const Schema schema = TwoColumns();
  WriterProperties props;
  props.data_page_size = 40;  // a few records per page
  // 30 records of 0 to 6 list elements each.
  std::vector<int32_t> values;
  std::vector<int16_t> def, rep;
  std::vector<std::string_view> texts;
  for (int r = 0; r < 30; ++r) {
    texts.push_back("record");
    // Gives lengths 0, 5, 3, 1, 6, 4, 2 in turn. An empty list still adds a level entry but no
    // value, so there are 94 entries for 89 values.
    const int n = (r * 5) % 7;
    if (n == 0) {
      def.push_back(0);
      rep.push_back(0);
    }
    for (int i = 0; i < n; ++i) {
      def.push_back(1);
      rep.push_back(i ? 1 : 0);
      values.push_back(r * 100 + i);
    }
  }
  std::string out;
  FileWriter w(out, schema, props);
  ASSERT_FALSE(w.StartRowGroup());
  ASSERT_FALSE((*w.NextColumn())->WriteByteArray(texts, {}, {}));
  ColumnWriter* list = *w.NextColumn();  // closes the first column
  const size_t list_start = out.size();
  ASSERT_FALSE(list->WriteInt32(values, def, rep));
  ASSERT_FALSE(w.CloseRowGroup());
  // Taken before Close appends the footer, so that the walk ends with the list column's last page.
  const size_t list_end = out.size();
  ASSERT_FALSE(w.Close());

  // Walk the list column's pages; each page's first repetition level (the
  // first run of its level data) must be 0.
  size_t at = list_start, entries = 0, pages = 0;
  while (at < list_end) {
    CompactReader reader(std::string_view(out).substr(at));
    const PageInfo page = reader.PageHeader();
    ASSERT_EQ(page.type, 0);
    const size_t body = at + reader.Pos();
    // Repetition levels: 4-byte length, then the hybrid runs (bit width 1).
    const auto header = static_cast<uint8_t>(out[body + 4]);
    // The run header is one byte while its count is below 64, which these short lists ensure, so
    // the first level is in the next byte. The bytes are read as stored, so the pages must be
    // uncompressed.
    const auto first = static_cast<uint8_t>(out[body + 5]);
    if (header & 1) {
      EXPECT_EQ(first & 1, 0) << "page " << pages;  // bit-packed: lowest bit is the first level
    } else {
      EXPECT_EQ(first, 0) << "page " << pages;      // RLE run value
    }
    // Checks the same boundary against the input: the entries counted so far must lead to the
    // start of a record. The -1 fails a page that begins after the last entry.
    EXPECT_EQ(entries < def.size() ? rep[entries] : -1, 0) << "page " << pages;
    entries += static_cast<size_t>(page.entries);
    at = body + static_cast<size_t>(page.size);
    ++pages;
  }
  EXPECT_EQ(entries, def.size());
  EXPECT_GT(pages, 5u);
}

TEST(WriterProperties, LaterSettingsWin) {
  std::vector<WriterOption> opts = {WithDictionaryDefault(false), WithDictionaryFor("a"), WithDictionaryFor("b"),
                                    WithDictionaryFor("a", false)};
  // Options apply in order, so the last one for a wins; b keeps its own setting against the
  // default, and c falls back to it.
  const WriterProperties p = MakeProperties(opts);
  EXPECT_FALSE(p.DictionaryEnabled("a"));
  EXPECT_TRUE(p.DictionaryEnabled("b"));
  EXPECT_FALSE(p.DictionaryEnabled("c"));
  EXPECT_TRUE(MakeProperties({}).DictionaryEnabled("c"));
}

}  // namespace
}  // namespace quorb::libs::parquet
