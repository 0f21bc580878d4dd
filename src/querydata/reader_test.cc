/*
 * Checks the default and the archived readers against files built in memory. Sample records go
 * through the current writers, or through a cut writer that stops after the first fields and can
 * have its schema nodes and column batches edited to break the layout. What is read back is
 * compared with the same records converted to what that reader can return: without tags and
 * variables for the default reader, copied into the old record type for an archived one. Tests
 * that edit levels by index depend on the order and shape of the first sample records.
 */
#include "querydata/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/parquet/reader.h"
#include "libs/parquet/writer.h"
#include "querydata/archive/reassembly.h"
#include "querydata/parquet_writer.h"
#include "querydata/querydatatest/records.h"
#include "querydata/schema_hash.h"

namespace quorb::querydata {
namespace {

namespace pq = libs::parquet;
using internal::ColumnBatch;
namespace v44 = archive::v9271134204116522373;
namespace v45 = archive::v12159332674717070267;

// Records with valid UTF-8 and no NaN, so that they compare equal after a
// round trip: the nested shapes of the edge records and a bench batch.
std::vector<QueryData> Sample() {
  // Only the first four edge records are kept, followed by the bench records. Tests rely on this
  // order: record 0 has no roles and an empty type count map, record 1 has two roles.
  std::vector<QueryData> out = querydatatest::EdgeRecords();
  out.resize(4);
  for (QueryData& r : querydatatest::BenchBatch(60)) out.push_back(std::move(r));
  return out;
}

// Writes with the current record's writer, so the file holds all fields, including the tags and
// variables that the default reader leaves out. `dictionary` picks the variant from `NewWriter`. A
// write error is reported as a test failure, and the text is returned as it stands.
std::string WriteCurrent(const std::vector<QueryData>& records, bool dictionary = false) {
  auto w = dictionary ? NewWriter() : NewQueryDataWriter();
  std::string out;
  EXPECT_FALSE((*w)->Write(out, records));
  return out;
}

// A file of the record's first `fields` fields (querydatatest).
std::string WriteFirstFields(const std::vector<QueryData>& records, size_t fields,
                             const std::function<void(std::vector<pq::Node>&)>& edit_schema = {},
                             const std::function<void(std::vector<ColumnBatch>&)>& edit_batches = {}) {
  // A failed write is reported here and gives an empty string, so the calling test goes on without
  // touching a missing value.
  auto file = querydatatest::WriteFirstFields(records, fields, {edit_schema, edit_batches});
  EXPECT_TRUE(file) << file.error().Text();
  return file ? *file : std::string();
}

// What the default reader gives back for `records`: no tags, no variables.
std::vector<QueryData> WithoutTagsAndVariables(std::vector<QueryData> records) {
  for (QueryData& r : records) {
    r.Tags.clear();
    r.QueryVariables.clear();
  }
  return records;
}

// Copies records field by field into an archived record type, as the expected value for that
// version's reader. The field list macro expands to one copy per field. The branch not taken is
// discarded at compile time, so the 44-field record need not have the 45th field. `CopyField`
// bridges map types that cannot be assigned to each other.
template <class Old>
std::vector<Old> AsVersion(const std::vector<QueryData>& records) {
  std::vector<Old> out;
  for (const QueryData& r : records) {
    Old o;
#define QUORB_TEST_COPY(Name, column, Kind, ...) querydatatest::CopyField(o.Name, r.Name);
    if constexpr (std::is_same_v<Old, v44::QueryData>) {
      QUORB_QUERYDATA_FIELDS_44(QUORB_TEST_COPY)
    } else {
      QUORB_QUERYDATA_FIELDS_45(QUORB_TEST_COPY)
    }
#undef QUORB_TEST_COPY
    out.push_back(std::move(o));
  }
  return out;
}

// Ties each registry key to a layout: the current schema cut to 44 or 45 top-level fields must
// hash to the key under which that version's reader is registered. Changing the name, type or
// order of one of those fields in the current record makes this fail.
TEST(ArchivedLayouts, SchemasOfTheFirstFieldsHashToTheVersionKeys) {
  for (auto [fields, key] : {std::pair<size_t, std::string>{44, "9271134204116522373"}, {45, "12159332674717070267"}}) {
    std::vector<pq::Node> nodes = *internal::SchemaFromRecord();
    nodes.resize(fields);
    auto schema = pq::Schema::Make(pq::Node::Group("QueryData", pq::Repetition::kRequired, {}, std::move(nodes)));
    EXPECT_EQ(*GetQueryDataSchemaHash(*schema), key);
    EXPECT_TRUE(FindReader(key)) << key;
  }
}

// One expected list serves all four files, since neither dictionaries nor the missing last fields
// may change what the default reader returns. A file without records must read as an empty list,
// not as an error.
TEST(DefaultReader, ReadsFilesOfEveryVersion) {
  const std::vector<QueryData> records = Sample();
  const std::vector<QueryData> want = WithoutTagsAndVariables(records);
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"pipeline writer", WriteCurrent(records)},
      {"dictionary writer", WriteCurrent(records, true)},
      {"first 44 fields", WriteFirstFields(records, 44)},
      {"first 45 fields", WriteFirstFields(records, 45)},
  };
  for (const Case& c : cases) {
    auto got = NewReader().Read(c.file);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == want) << c.name;
  }
  auto empty = NewReader().Read(WriteCurrent({}));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

TEST(ArchivedReaders, ReadTheirOwnAndShorterLayouts) {
  const std::vector<QueryData> records = Sample();
  const auto r44 = v44::QueryDataReader().Read(WriteFirstFields(records, 44));
  ASSERT_TRUE(r44) << r44.error().Text();
  EXPECT_TRUE(*r44 == AsVersion<v44::QueryData>(records));
  const auto r45 = v45::QueryDataReader().Read(WriteFirstFields(records, 45));
  ASSERT_TRUE(r45) << r45.error().Text();
  EXPECT_TRUE(*r45 == AsVersion<v45::QueryData>(records));
  // A file of the older version leaves Tags empty.
  const auto older = v45::QueryDataReader().Read(WriteFirstFields(records, 44));
  ASSERT_TRUE(older) << older.error().Text();
  EXPECT_TRUE(*older == AsVersion<v45::QueryData>(WithoutTagsAndVariables(records)));
  // These count leaf columns, not record fields: 44 fields make 52 columns because, for one, a map
  // has a key column and a value column. The 45th field adds one more.
  EXPECT_EQ(v44::QueryDataReader().getFields().size(), 52u);
  EXPECT_EQ(v45::QueryDataReader().getFields().size(), 53u);
}

TEST(Registry, HoldsTheThreeReaders) {
  const std::vector<QueryData> records = Sample();
  // The current record's hash has no entry of its own; the reader for that record is found under
  // "default".
  EXPECT_FALSE(FindReader(LatestSchemaHash));
  EXPECT_FALSE(FindReader("14979300630753686009"));
  ASSERT_EQ(Registry().size(), 3u);

  ReadResult got = (*FindReader("default"))(WriteCurrent(records));
  EXPECT_FALSE(got.error);
  // The index follows the order of the types in `QueryDataList`: 0 for the current record, 1 for
  // the 44-field version, 2 for the 45-field version.
  ASSERT_EQ(got.records.index(), 0u);
  EXPECT_EQ(std::get<0>(got.records).size(), records.size());

  got = (*FindReader("12159332674717070267"))(WriteFirstFields(records, 45));
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.records.index(), 2u);
  EXPECT_EQ(std::get<2>(got.records).size(), records.size());

  // An archived reader takes shorter files but not longer ones. The error must still come with an
  // empty list of the reader's own type, hence index 1.
  got = (*FindReader("9271134204116522373"))(WriteCurrent(records));
  EXPECT_EQ(got.error.Text(), "query data: file has 54 columns, the record version 52");
  ASSERT_EQ(got.records.index(), 1u);
  EXPECT_TRUE(std::get<1>(got.records).empty());
}

// Edits that make a file break the layout, and what each reader says.
TEST(Readers, RefuseFilesOutsideTheLayout) {
  const std::vector<QueryData> records = Sample();
  auto set_optional = [](std::string name) {
    return [name](std::vector<pq::Node>& nodes) {
      for (pq::Node& n : nodes) {
        if (n.name == name) n.repetition = pq::Repetition::kOptional;
      }
    };
  };
  // Column index in leaf order.
  auto column = [](std::string_view path) {
    // The index is looked up in the full schema but also holds in a file of the first 44 fields,
    // because cutting fields removes columns from the end only.
    std::vector<pq::Node> nodes = *internal::SchemaFromRecord();
    auto schema = pq::Schema::Make(pq::Node::Group("QueryData", pq::Repetition::kRequired, {}, std::move(nodes)));
    for (size_t i = 0; i < schema->Columns().size(); ++i) {
      if (schema->Columns()[i].dotted == path) return i;
    }
    return size_t{999};
  };
  // An empty expected text means that the reader must accept the file. The two readers differ in
  // two cases: swapped columns pass the default reader, which searches by name, but not the
  // archived one, which goes by position; a file of 40 fields lacks columns the default reader
  // needs, while the archived one accepts a shorter layout.
  struct Case {
    std::string name;
    std::string file;
    std::string want_default;
    std::string want_44;
  } cases[] = {
      {"two same-typed columns swapped",
       WriteFirstFields(records, 44,
                        [](std::vector<pq::Node>& n) { std::swap(n[1], n[2]); }),
       "", "query data: file column trace_id where org_name belongs"},
      {"a column of another type",
       WriteFirstFields(records, 44,
                        [](std::vector<pq::Node>& n) {
                          n[17] = pq::Node::Primitive("depth", pq::Repetition::kRequired, pq::Type::kInt64);
                        },
                        [](std::vector<ColumnBatch>& b) {
                          // The batch is changed along with the node and its values are widened,
                          // so that the file agrees with itself and only the reader has a reason
                          // to refuse it.
                          b[17].type = pq::Type::kInt64;
                          for (int32_t v : b[17].i32) b[17].i64.push_back(v);
                        }),
       "query data: column depth: INT64 in the file, INT32 expected",
       "query data: column depth: INT64 in the file, INT32 expected"},
      {"a described column missing", WriteFirstFields(records, 40), "query data: column error_reasons_map.key_value.key: not in the file", ""},
      {"a null scalar",
       WriteFirstFields(records, 44, set_optional("profile"),
                        [&](std::vector<ColumnBatch>& b) {
                          const size_t c = column("profile");
                          // An optional scalar has one level entry per row: 1 for a value, 0 for
                          // null. Row 3, counted from zero, becomes null, and its text is erased
                          // because a null stores no value; otherwise the later texts would move
                          // down one row.
                          b[c].def.assign(records.size(), 1);
                          b[c].def[3] = 0;
                          b[c].rep.assign(records.size(), 0);
                          b[c].texts.erase(b[c].texts.begin() + 3);
                        }),
       "query data: column profile: null value in row 3", "query data: column profile: null value in row 3"},
      {"repetition above the definition level",
       WriteFirstFields(records, 44, {},
                        [&](std::vector<ColumnBatch>& b) {
                          const size_t c = column("roles.list.element");
                          // record 0 has no roles: (0, 0); make it (0, 0), (0, 1)
                          b[c].def.insert(b[c].def.begin() + 1, 0);
                          // Repetition level 1 continues the list of the entry before it, but that
                          // entry says the list is empty, so there is nothing to continue. No text
                          // is added, as definition level 0 carries none.
                          b[c].rep.insert(b[c].rep.begin() + 1, 1);
                        }),
       "query data: column roles.list.element: row 0: repetition level 1 after definition level 0",
       "query data: column roles.list.element: row 0: repetition level 1 after definition level 0"},
      {"map values without their keys",
       WriteFirstFields(records, 44, {},
                        [&](std::vector<ColumnBatch>& b) {
                          // record 0 has an empty map: give its value column one entry
                          const size_t c = column("type_counts.key_value.value");
                          // Level 1 marks an entry as present, so a value must go in with it, at
                          // the front because record 0 comes first. The key column is left alone
                          // and still says that the map is empty.
                          b[c].def[0] = 1;
                          b[c].i32.insert(b[c].i32.begin(), 9);
                        }),
       "query data: column type_counts.key_value.value: row 0: map value 0 without its key",
       "query data: column type_counts.key_value.value: row 0: map value 0 without its key"},
  };
  for (const Case& c : cases) {
    auto d = NewReader().Read(c.file);
    if (c.want_default.empty()) {
      EXPECT_TRUE(d) << c.name << ": " << d.error().Text();
    } else {
      // The assertion stops the test here if the read succeeded, since the next line needs an
      // error to look at.
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().Text(), c.want_default) << c.name;
    }
    auto a = v44::QueryDataReader().Read(c.file);
    if (c.want_44.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), c.want_44) << c.name;
    }
  }
}

TEST(Readers, OptionalNodesMapToTheLayout) {
  // "roles" and its element optional, as other writers make them: file
  // levels 0 (null list), 1 (empty list), 2 (null element), 3 (element).
  const std::vector<QueryData> records = Sample();
  const size_t roles = 11;  // leaf index of roles.list.element
  // The inner node is reached through the list's repeated group: `roles`, then `list`, then
  // `element`. Each node made optional adds one definition level, which raises the highest level
  // from 1 to 3.
  auto optional_roles = [](std::vector<pq::Node>& nodes) {
    nodes[11].repetition = pq::Repetition::kOptional;
    nodes[11].children[0].children[0].repetition = pq::Repetition::kOptional;
  };
  // The returned function captures by value because `more` is a parameter and is gone by the time
  // the writer calls it.
  auto shift = [&](std::function<void(ColumnBatch&)> more) {
    return [=](std::vector<ColumnBatch>& b) {
      // In the project's own layout 0 is an empty list and 1 an element. With both nodes optional
      // the same states are 1 and 3, and the case's edit then works on these shifted levels.
      for (int16_t& d : b[roles].def) d = d == 0 ? 1 : 3;
      more(b[roles]);
    };
  };
  // The edits below count on these sizes: record 0 takes level entry 0, record 1 takes entries 1
  // and 2, and the first two texts are record 1's roles.
  ASSERT_EQ(records[0].Roles.size(), 0u);
  ASSERT_EQ(records[1].Roles.size(), 2u);
  struct Case {
    std::string name;
    std::function<void(ColumnBatch&)> edit;
    std::string want;  // empty: reads as the records
  } cases[] = {
      {"present lists and elements", [](ColumnBatch&) {}, ""},
      {"a null list reads as empty", [](ColumnBatch& b) { b.def[0] = 0; }, ""},
      {"a null element is refused",
       [](ColumnBatch& b) {
         b.def[2] = 2;  // record 1's second role
         // A null element stores no text, so record 1's second role, the text at index 1, goes
         // too.
         b.texts.erase(b.texts.begin() + 1);
       },
       "query data: column roles.list.element: null value in row 1"},
  };
  for (const Case& c : cases) {
    const std::string file = WriteFirstFields(records, 44, optional_roles, shift(c.edit));
    auto d = NewReader().Read(file);
    auto a = v44::QueryDataReader().Read(file);
    if (c.want.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
      EXPECT_TRUE(*d == WithoutTagsAndVariables(records)) << c.name;
      ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
      EXPECT_TRUE(*a == AsVersion<v44::QueryData>(records)) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().Text(), c.want) << c.name;
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), c.want) << c.name;
    }
  }
}

// The observed time is read in milliseconds whatever unit the file states
// (other writers store instants in micro- or nanoseconds), rounded down
// below the millisecond; a column that holds no instants is refused.
TEST(Readers, ReadTheObservedTimeInMilliseconds) {
  std::vector<QueryData> records = Sample();
  records[0].ObservedAt = -1;  // rounds down, not toward zero
  const size_t observed_at = 6;  // node and leaf index
  // The file's observed_at as a time of day (TIME, time-of-day micro-
  // seconds): its footer entry is that of a timestamp in microseconds with
  // the converted type and the logical type's member changed.
  auto as_time_of_day = [](std::string file) {
    // Both strings have the same length, so the replacement moves no other byte and the offsets
    // and lengths stored in the file stay right.
    const std::string from = "observed_at\x25\x14\x4C\x8C", to = "observed_at\x25\x10\x4C\x7C";
    const size_t at = file.find(from);
    EXPECT_NE(at, std::string::npos);
    // A second match would leave it unclear which bytes are the footer entry, so the pattern must
    // occur exactly once.
    EXPECT_EQ(file.find(from, at + 1), std::string::npos);
    if (at != std::string::npos) file.replace(at, from.size(), to);
    return file;
  };
  struct Case {
    std::string name;
    pq::LogicalType logical;
    int64_t scale;  // file value = ms * scale + below
    int64_t below;
    bool time_of_day = false;
    std::string want_error = {};
  } cases[] = {
      {"milliseconds, as the library writes them", pq::LogicalType::TimestampMillis(true, true, false), 1, 0},
      {"no annotation: milliseconds", pq::LogicalType::None(), 1, 0},
      {"microseconds", pq::LogicalType::Timestamp(pq::TimeUnit::kMicros, false), 1000, 999},
      {"nanoseconds", pq::LogicalType::Timestamp(pq::TimeUnit::kNanos, true), 1000000, 999999},
      {"a time of day", pq::LogicalType::Timestamp(pq::TimeUnit::kMicros, true), 1000, 0, true,
       "query data: column observed_at: TIME in the file, a timestamp expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = WriteFirstFields(
        records, 44, [&](std::vector<pq::Node>& n) { n[observed_at].logical = c.logical; },
        [&](std::vector<ColumnBatch>& b) {
          // `below` is the largest part under a millisecond. For record 0 in microseconds, -1 *
          // 1000 + 999 is -1, which must round down to -1 ms; rounding toward zero would give 0. A
          // time of 5 ms becomes 5999 and must read as 5.
          for (int64_t& v : b[observed_at].i64) v = v * c.scale + c.below;
        });
    // The file is first written as a timestamp and patched afterwards; the stored values stay as
    // they were.
    if (c.time_of_day) file = as_time_of_day(file);
    auto d = NewReader().Read(file);
    auto a44 = v44::QueryDataReader().Read(file);
    auto a45 = v45::QueryDataReader().Read(file);
    if (!c.want_error.empty()) {
      // A reader that accepts the file gives an empty text here, which fails the comparison just
      // as a wrong message does.
      for (const std::string& got : {d ? "" : d.error().Text(), a44 ? "" : a44.error().Text(),
                                     a45 ? "" : a45.error().Text()}) {
        EXPECT_EQ(got, c.want_error);
      }
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(*d == WithoutTagsAndVariables(records));
    ASSERT_TRUE(a44) << a44.error().Text();
    EXPECT_TRUE(*a44 == AsVersion<v44::QueryData>(records));
    ASSERT_TRUE(a45) << a45.error().Text();
    // The file ends after 44 fields, so the 45-field record must come back with its tags empty.
    EXPECT_TRUE(*a45 == AsVersion<v45::QueryData>(WithoutTagsAndVariables(records)));
  }
}

}  // namespace
}  // namespace quorb::querydata
