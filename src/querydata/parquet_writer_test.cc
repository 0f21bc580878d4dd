/*
 * Checks how records become Parquet columns, how bad UTF-8 is repaired, how the schema hash reacts
 * to changes and what a shared writer produces. The level tests feed hand-built records to
 * internal::Values and compare definition and repetition levels, paired up by Levels, with lists
 * worked out by hand. Columns are picked by leaf position, so these tests depend on the field
 * order of QueryData. The hash tests edit the record's own schema, and the last test compares
 * whole files byte for byte.
 */
#include "querydata/parquet_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "querydata/querydatatest/records.h"
#include "querydata/schema_hash.h"

namespace quorb::querydata {
namespace {

using internal::ColumnBatch;
using namespace std::string_literals;

struct Entry {
  int16_t def, rep;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Pairs the levels by index, so rep must be at least as long as def. A column without levels gives
// an empty list.
std::vector<Entry> Levels(const ColumnBatch& b) {
  std::vector<Entry> out;
  for (size_t i = 0; i < b.def.size(); ++i) out.push_back({b.def[i], b.rep[i]});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Entry's namespace; a
// failed level check then prints pairs such as (2,1).
void PrintTo(const Entry& e, std::ostream* os) { *os << "(" << e.def << "," << e.rep << ")"; }

// Leaf positions (0-based) of the nested columns.
constexpr size_t kRoles = 11, kTypeCountsKey = 33, kTypeCountsValue = 34, kPathTimeKey = 41, kPathTimeValue = 42,
                 kErrorsKey = 44, kErrorsValue = 45, kReasonsKey = 46, kReasonsValue = 47, kTikmerKey = 50,
                 kTikmerValue = 51, kTags = 52;

// An empty list or map still takes one level entry, (0,0), which holds the record's place without
// storing a value. The 46 fields give 54 leaves because six maps, Errors and Tikmer each split
// into a key and a value leaf.
TEST(Values, EmptyRecordGivesOneEntryPerNestedColumn) {
  const std::vector<QueryData> records(1);
  const auto batches = internal::Values(records);
  ASSERT_EQ(batches.size(), 54u);
  size_t nested = 0;
  for (const ColumnBatch& b : batches) {
    // Flat columns carry no levels. The nested leaves are 2 for the plain text lists, 12 for the
    // six maps and 4 for Errors and Tikmer, 18 together.
    if (b.def.empty()) continue;
    ++nested;
    EXPECT_EQ(Levels(b), (std::vector<Entry>{{0, 0}}));
    EXPECT_TRUE(b.texts.empty() && b.i32.empty() && b.i64.empty());
  }
  EXPECT_EQ(nested, 18u);
}

TEST(Values, LevelsOfNestedShapes) {
  struct Case {
    std::string name;
    QueryData record;
    size_t key_column;
    std::vector<Entry> key_levels;
    std::vector<std::string> keys;
    std::vector<Entry> value_levels;
  };
  auto rec = [](auto fill) {
    QueryData r;
    fill(r);
    return r;
  };
  // In Errors, definition 1 is a list element whose map is empty, 2 a map entry and 3 a path item.
  // Repetition 1 starts the next map of the list, and 3 continues a path. Message a with x and y,
  // then message b with z, therefore gives (3,0), (3,3), (3,1) in the value leaf. Tikmer values
  // are single numbers, so their levels stop at definition 2.
  std::vector<Case> cases = {
      {"errors holding one empty map", rec([](QueryData& r) { r.Errors = {{}}; }), kErrorsKey, {{1, 0}}, {}, {{1, 0}}},
      {"errors with two maps", rec([](QueryData& r) { r.Errors = {{{"a", {"x", "y"}}}, {{"b", {"z"}}}}; }),
       kErrorsKey, {{2, 0}, {2, 1}}, {"a", "b"}, {{3, 0}, {3, 3}, {3, 1}}},
      {"errors with an empty path", rec([](QueryData& r) { r.Errors = {{{"m", {}}}}; }), kErrorsKey, {{2, 0}},
       {"m"}, {{2, 0}}},
      {"tikmer with two steps", rec([](QueryData& r) { r.Tikmer = {{{"p", 1}}, {{"q", 2}}}; }), kTikmerKey,
       {{2, 0}, {2, 1}}, {"p", "q"}, {{2, 0}, {2, 1}}},
      {"tikmer with an empty map", rec([](QueryData& r) { r.Tikmer = {{}, {{"q", 2}}}; }), kTikmerKey,
       {{1, 0}, {2, 1}}, {"q"}, {{1, 0}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = internal::Values(std::span<const QueryData>(&c.record, 1));
    EXPECT_EQ(Levels(b[c.key_column]), c.key_levels);
    EXPECT_EQ(b[c.key_column].texts, c.keys);
    EXPECT_EQ(Levels(b[c.key_column + 1]), c.value_levels);
  }
  QueryData r;
  r.Errors = {{{"a", {"x", "y"}}}, {{"b", {"z"}}}};
  r.Tikmer = {{{"p", 1}}, {{"q", 2}}};
  const auto b = internal::Values(std::span<const QueryData>(&r, 1));
  EXPECT_EQ(b[kErrorsValue].texts, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(b[kTikmerValue].i64, (std::vector<int64_t>{1, 2}));
}

TEST(Values, MapOfListsFollowsTheKeyOrder) {
  QueryData r;
  r.ErrorReasonsMap = {{"EMPTY", {}}, {"TWO", {1, 2}}};
  const auto b = internal::Values(std::span<const QueryData>(&r, 1));
  const auto& keys = b[kReasonsKey].texts;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(Levels(b[kReasonsKey]), (std::vector<Entry>{{1, 0}, {1, 1}}));
  // Whichever key the map gives first, its list's levels come first.
  const std::vector<Entry> empty_first = {{1, 0}, {2, 1}, {2, 2}};
  // With TWO first, item 1 opens the record at repetition 0 and item 2 continues the list at
  // repetition 2. The empty list then adds (1,1), a new map entry without an item.
  const std::vector<Entry> two_first = {{2, 0}, {2, 2}, {1, 1}};
  EXPECT_EQ(Levels(b[kReasonsValue]), keys[0] == "EMPTY" ? empty_first : two_first);
  EXPECT_EQ(b[kReasonsValue].i32, (std::vector<int32_t>{1, 2}));
}

TEST(Values, ListsAndMapsOfSeveralRecordsStartWithRepetitionZero) {
  std::vector<QueryData> rs(3);
  rs[0].Roles = {"a", "b"};
  rs[1].Roles = {};
  rs[2].Roles = {"c"};
  rs[0].TypeCounts = {{"x", 1}};
  rs[2].TypeCounts = {{"y", 2}, {"z", 3}};
  const auto b = internal::Values(rs);
  // Repetition falls back to 0 at each new record, which is the only mark of a record boundary.
  // Without the (0,0) of the empty second record, c would be read as that record's role.
  EXPECT_EQ(Levels(b[kRoles]), (std::vector<Entry>{{1, 0}, {1, 1}, {0, 0}, {1, 0}}));
  EXPECT_EQ(b[kRoles].texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Levels(b[kTypeCountsKey]), (std::vector<Entry>{{1, 0}, {0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(Levels(b[kTypeCountsValue]), Levels(b[kTypeCountsKey]));
  EXPECT_EQ(Levels(b[kTags]), (std::vector<Entry>{{0, 0}, {0, 0}, {0, 0}}));
}

TEST(Values, KeysAndValuesOfLargeMapsStayPaired) {
  std::vector<QueryData> rs(2);
  for (int i = 0; i < 1000; ++i) {
    rs[0].TypeCounts["t" + std::to_string(i)] = i;
    // The shift leaves the low 32 bits zero, so a value cut to 32 bits would no longer match its
    // key.
    rs[1].PathTime["p" + std::to_string(i)] = int64_t{i} << 33;
    rs[1].ErrorReasonsMap["r" + std::to_string(i)] = {i, i + 1};
  }
  const auto b = internal::Values(rs);
  ASSERT_EQ(b[kTypeCountsKey].texts.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(b[kTypeCountsKey].texts[i], "t" + std::to_string(b[kTypeCountsValue].i32[i]));
    EXPECT_EQ(b[kPathTimeKey].texts[i], "p" + std::to_string(b[kPathTimeValue].i64[i] >> 33));
    // Each reason has two items, so the list of the key at position i starts at 2 * i.
    EXPECT_EQ(b[kReasonsKey].texts[i], "r" + std::to_string(b[kReasonsValue].i32[2 * i]));
  }
}

TEST(Values, InvalidUtf8IsReplacedOnlyInStringColumns) {
  QueryData r;
  r.OrgName = "ok \xe2\x82 \xff\xfe end"s;
  r.UserID = "\xff"s;
  r.Roles = {"\xff"s};
  r.TypeCounts = {{"k\xc3"s, 1}};
  const auto b = internal::Values(std::span<const QueryData>(&r, 1));
  // The cut-off sequence e2 82 is replaced once as a whole, while ff and fe can start no sequence
  // and are replaced one by one. Column 1 is org_name; column 9 below is user_id, which keeps its
  // raw bytes.
  EXPECT_EQ(b[1].texts[0], "ok \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(b[9].texts[0], "\xff"s);
  EXPECT_EQ(b[kRoles].texts[0], "\xff"s);
  EXPECT_EQ(b[kTypeCountsKey].texts[0], "k\xEF\xBF\xBD");
}

TEST(RepairUtf8, OneReplacementPerBadSequence) {
  // The literals are split before A because a hex escape would otherwise take that letter as
  // another digit. The s suffix keeps the text after the NUL in the last case.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xe2\x82"s, "\uFFFD"},                 // truncated 3-byte form
      {"\xe2\x82" "A"s, "\uFFFD" "A"},
      {"\xc0\xaf"s, "\uFFFD\uFFFD"},           // overlong: both bytes bad
      {"\xed\xa0\x80"s, "\uFFFD\uFFFD\uFFFD"}, // surrogate
      {"\xf4\x90\x80\x80"s, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98"s, "\uFFFD"},
      {"\x80\x80"s, "\uFFFD\uFFFD"},
      {"a\0b\xff"s, "a\0b\uFFFD"s},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(internal::RepairUtf8(c.in, out));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // The last text is U+10FFFF, the highest code point. All rounds share out, so the check after
  // the loop shows that a false result leaves it unwritten.
  for (std::string valid : {""s, "plain ascii text"s, "Zürich ✓ 𝄞"s, "\0"s, "\xf4\x8f\xbf\xbf"s}) {
    EXPECT_FALSE(internal::RepairUtf8(valid, out)) << valid;
  }
  EXPECT_TRUE(out.empty());
}

TEST(SchemaHash, TextAndHashOfTheRecord) {
  auto w = NewQueryDataWriter();
  ASSERT_TRUE(w);
  const std::string text = libs::parquet::PrintSchema((*w)->Schema().Root());
  EXPECT_EQ(text.size(), 4720u);
  EXPECT_TRUE(text.starts_with("required group field_id=-1 QueryData {\n required int64 field_id=-1 id (Int(bitWidth=64, isSigned=true));\n"));
  EXPECT_TRUE(text.ends_with(" required byte_array field_id=-1 query_variables (String);\n}\n"));
  EXPECT_EQ(*GetQueryDataSchemaHash((*w)->Schema()), "14979300630753686009");
  auto dict = NewWriter();
  ASSERT_TRUE(dict);
  EXPECT_EQ(*GetQueryDataSchemaHash((*dict)->Schema()), "14979300630753686009");
  EXPECT_EQ(LatestSchemaHash, "14979300630753686009");
  EXPECT_EQ((*w)->Schema().Columns().size(), 54u);
}

TEST(SchemaHash, ChangesWithTheSchemaNotWithSettings) {
  auto base = internal::SchemaFromRecord();
  ASSERT_TRUE(base);
  auto hash = [](std::vector<libs::parquet::Node> children) {
    auto s = libs::parquet::Schema::Make(libs::parquet::Node::Group("QueryData", libs::parquet::Repetition::kRequired,
                                                                     {}, std::move(children)));
    return *GetQueryDataSchemaHash(*s);
  };
  const std::string want = hash(*base);
  EXPECT_EQ(want, "14979300630753686009");
  std::vector<std::pair<std::string, std::function<void(std::vector<libs::parquet::Node>&)>>> edits = {
      {"rename", [](auto& n) { n[1].name = "org"; }},
      {"reorder", [](auto& n) { std::swap(n[1], n[2]); }},
      {"remove", [](auto& n) { n.pop_back(); }},
      {"add", [](auto& n) { n.push_back(libs::parquet::Node::Primitive("x", libs::parquet::Repetition::kRequired, libs::parquet::Type::kInt32)); }},
      {"type", [](auto& n) { n[0].type = libs::parquet::Type::kInt32; }},
      {"annotation", [](auto& n) { n[9].logical = libs::parquet::LogicalType::String(); }},
      {"repetition", [](auto& n) { n[0].repetition = libs::parquet::Repetition::kOptional; }},
  };
  for (auto& [name, edit] : edits) {
    auto n = *base;
    edit(n);
    const std::string h = hash(n);
    EXPECT_NE(h, want) << name;
    // The hash is an unsigned 64-bit number in decimal: at most 20 digits and no sign.
    EXPECT_LE(h.size(), 20u);
    EXPECT_NE(h[0], '-');
  }
}

TEST(Write, ThreadsSharingOneWriterGetTheSameFiles) {
  auto writer = NewQueryDataWriter();
  ASSERT_TRUE(writer);
  const auto records = querydatatest::BenchBatch(200, 7);
  std::string want;
  ASSERT_FALSE((*writer)->Write(want, records));
  ASSERT_TRUE(want.starts_with("PAR1") && want.ends_with("PAR1"));
  // Sized before the threads start, because each thread keeps a reference to its own element and a
  // later resize could move them.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        out.clear();
        EXPECT_FALSE((*writer)->Write(out, records));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : got) EXPECT_EQ(out, want);
  // A file appended behind other bytes is the same file.
  std::string behind = "prefix";
  ASSERT_FALSE((*writer)->Write(behind, records));
  // Equality here means that the offsets stored in the file count from its own first byte and not
  // from the start of the string.
  EXPECT_EQ(behind.substr(6), want);
  // An empty batch is a valid file too.
  std::string empty;
  EXPECT_FALSE((*writer)->Write(empty, {}));
  EXPECT_TRUE(empty.starts_with("PAR1") && empty.ends_with("PAR1"));
}

}  // namespace
}  // namespace quorb::querydata
