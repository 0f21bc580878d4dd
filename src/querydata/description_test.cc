/*
 * Pins the reader's column description from three sides: its exact text, its agreement with the
 * record layout, and the attributes of its top entries. The expected text is written out in full,
 * while the other two tests parse what ParquetJsonSchema returns and walk its entries. TagAttr
 * takes single attributes out of a tag, and Leaves flattens nested groups into physical columns
 * with their repeated levels. The flattened list is compared index by index with the leaves that
 * the field list macro produces, so the order of fields counts as much as their content.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "querydata/archive/fields.h"
#include "querydata/archive/reassembly.h"
#include "querydata/reader.h"

namespace quorb::querydata {
namespace {

namespace pq = libs::parquet;
using libs::base::JsonValue;

// The default reader's column description, byte for byte.
constexpr std::string_view kWantDescription = R"json(
{
  "Tag": "name=query_data_reader_root, repetitiontype=REQUIRED",
  "Fields": [
    {"Tag": "name=id, inname=ID, type=INT64, convertedtype=INT_64"},
    {"Tag": "name=org_name, inname=OrgName, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=trace_id, inname=TraceID, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
    {"Tag": "name=service_id, inname=ServiceID, type=INT64, convertedtype=INT_64"},
    {"Tag": "name=service_name, inname=ServiceName, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY"},
    {"Tag": "name=service_label, inname=ServiceLabel, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY"},
    {"Tag": "name=observed_at, inname=ObservedAt, type=INT64, convertedtype=TIMESTAMP_MILLIS"},
    {"Tag": "name=client_addr, inname=ClientAddr, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=client_version, inname=ClientVersion, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY"},
    {"Tag": "name=user_id, inname=UserID, type=BYTE_ARRAY, encoding=PLAIN_DICTIONARY"},
    {"Tag": "name=profile, inname=Profile, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY"},
    {
      "Tag": "name=roles, inname=Roles, type=LIST",
      "Fields": [
        {"Tag": "name=element, type=BYTE_ARRAY, valueconvertedtype=UTF8"}
      ]
    },
    {"Tag": "name=operation_type, inname=OperationType, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY, repetitiontype=REQUIRED"},
    {"Tag": "name=operation_name, inname=OperationName, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY, repetitiontype=REQUIRED"},
    {"Tag": "name=query_hash, inname=QueryHash, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=query_input, inname=QueryInput, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=query_output, inname=QueryOutput, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=depth, inname=Depth, type=INT32"},
    {"Tag": "name=height, inname=Height, type=INT32"},
    {"Tag": "name=directives, inname=Directives, type=INT32"},
    {"Tag": "name=request_size, inname=RequestSize, type=INT32"},
    {"Tag": "name=response_size, inname=ResponseSize, type=INT32"},
    {"Tag": "name=count_total, inname=CountTotal, type=INT32"},
    {"Tag": "name=credit_left, inname=CreditLeft, type=INT32"},
    {"Tag": "name=credit_left_per_minute, inname=CreditLeftPerMinute, type=INT32"},
    {"Tag": "name=credit_left_per_hour, inname=CreditLeftPerHour, type=INT32"},
    {"Tag": "name=calls_left_per_minute, inname=CallsLeftPerMinute, type=INT32"},
    {"Tag": "name=calls_left_per_hour, inname=CallsLeftPerHour, type=INT32"},
    {"Tag": "name=duration, inname=Duration, type=DOUBLE, repetitiontype=REQUIRED"},
    {"Tag": "name=sidecar_process_time, inname=SidecarProcessTime, type=DOUBLE, repetitiontype=REQUIRED"},
    {"Tag": "name=server_process_time, inname=ServerProcessTime, type=DOUBLE, repetitiontype=REQUIRED"},
    {"Tag": "name=status, inname=Status, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY, repetitiontype=REQUIRED"},
    {"Tag": "name=internal_reason, inname=InternalReason, type=BYTE_ARRAY, convertedtype=UTF8, encoding=PLAIN_DICTIONARY"},
    {
      "Tag": "name=type_counts, inname=TypeCounts, type=MAP, convertedtype=MAP, repetitiontype=REQUIRED",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {"Tag": "name=value, type=INT32, repetitiontype=REQUIRED"}
      ]
    },
    {
      "Tag": "name=field_counts, inname=FieldCounts, type=MAP, convertedtype=MAP, repetitiontype=REQUIRED",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {"Tag": "name=value, type=INT32, repetitiontype=REQUIRED"}
      ]
    },
    {
      "Tag": "name=path_counts, inname=PathCounts, type=MAP, convertedtype=MAP, repetitiontype=REQUIRED",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {"Tag": "name=value, type=INT32, repetitiontype=REQUIRED"}
      ]
    },
    {
      "Tag": "name=field_time, inname=FieldTime, type=MAP, convertedtype=MAP, repetitiontype=REQUIRED",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {"Tag": "name=value, type=INT64, repetitiontype=REQUIRED"}
      ]
    },
    {
      "Tag": "name=path_time, inname=PathTime, type=MAP, convertedtype=MAP, repetitiontype=REQUIRED",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {"Tag": "name=value, type=INT64, repetitiontype=REQUIRED"}
      ]
    },
    {"Tag": "name=has_errors, inname=HasErrors, type=BOOLEAN"},
    {
      "Tag": "name=errors, inname=Errors, type=LIST",
      "Fields": [
        {
          "Tag": "name=element, type=MAP",
          "Fields": [
            {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
            {
              "Tag": "name=value, type=LIST",
              "Fields": [
                {"Tag": "name=element, type=BYTE_ARRAY, convertedtype=UTF8"}
              ]
            }
          ]
        }
      ]
    },
    {
      "Tag": "name=error_reasons_map, inname=ErrorReasonsMap, type=MAP",
      "Fields": [
        {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
        {
          "Tag": "name=value, type=LIST",
          "Fields": [
            {"Tag": "name=element, type=INT32"}
          ]
        }
      ]
    },
    {"Tag": "name=internal_error, inname=InternalError, type=BYTE_ARRAY, convertedtype=UTF8"},
    {"Tag": "name=internal_stack, inname=InternalStack, type=BYTE_ARRAY, convertedtype=UTF8"},
    {
      "Tag": "name=tikmer, inname=Tikmer, type=LIST",
      "Fields": [
        {
          "Tag": "name=element, type=MAP",
          "Fields": [
            {"Tag": "name=key, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED"},
            {"Tag": "name=value, type=INT64"}
          ]
        }
      ]
    }
  ]
})json";

TEST(ColumnDescription, IsTheBuiltInText) {
  // The size is checked by itself first, which gives a short message when text was added or lost,
  // next to the long one of the full comparison.
  EXPECT_EQ(ParquetJsonSchema().size(), 6128u);
  // The raw string starts with a line break after its opening parenthesis; substr(1) drops it, as
  // the built text begins with the brace.
  EXPECT_EQ(ParquetJsonSchema(), kWantDescription.substr(1));
  // The reader must hand out this same text, not a description of its own.
  EXPECT_EQ(NewReader().Schema(), ParquetJsonSchema());
}

// A leaf column as the description implies it: lists hold "list.element",
// maps "key_value.key" and "key_value.value"; each adds a repeated level.
struct DescribedLeaf {
  std::string path;
  std::string type;
  // The number of LIST and MAP entries above the leaf: 0 for a plain column, 1 for the key of a
  // simple map.
  int k;
  // Index of the top entry the leaf lies under. Both leaves of a map share it.
  size_t field;
};

// Returns the value of one attribute of the entry's tag, or an empty string when the tag lacks it.
// A missing or non-text tag gives "<no tag>", which differs from both, so comparisons against an
// expected value or against "" fail visibly.
std::string TagAttr(const JsonValue& entry, std::string_view key) {
  const JsonValue* tag = entry.Find("Tag");
  if (tag == nullptr || !tag->IsString()) return "<no tag>";
  const std::string& text = tag->AsString();
  const std::string prefix = std::string(key) + "=";
  size_t at = 0;
  // Walks the parts between the ", " separators. In "name=key, type=INT32" the first part is 0 to
  // 8, the next starts at 10 and ends at 20, and then `at` becomes 22 and ends the loop.
  while (at <= text.size()) {
    size_t end = text.find(", ", at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    // The prefix is compared at the start of a part and includes the "=", so "type" does not match
    // "convertedtype=UTF8" and "name" does not match "inname=ID".
    if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
    at = end + 2;
  }
  return "";
}

// Appends the leaves below an entry depth first, which puts a map's key before its value. For the
// errors entry this gives errors.list.element.key_value.key with k 2 and
// errors.list.element.key_value.value.list.element with k 3. Results go through `out` because the
// ASSERT macros need a function that returns void.
void Leaves(const JsonValue& entry, const std::string& prefix, int k, size_t field, std::vector<DescribedLeaf>& out) {
  const std::string path = prefix + TagAttr(entry, "name");
  const std::string type = TagAttr(entry, "type");
  const JsonValue* fields = entry.Find("Fields");
  if (type == "LIST" || type == "MAP") {
    // Must stop here on failure, since the array is read next. An ASSERT leaves only this call:
    // the callers go on, and the missing leaves then show up in the size check of the test.
    ASSERT_TRUE(fields && fields->IsArray()) << path;
    const auto& below = fields->AsArray();
    // A list holds one entry and a map two; this also guards the below[0] and below[1] accesses
    // further down.
    ASSERT_EQ(below.size(), type == "LIST" ? 1u : 2u) << path;
    for (const JsonValue& child : below) {
      // Only top entries name a record field; nested ones belong to the field of their top entry.
      ASSERT_EQ(TagAttr(child, "inname"), "") << path;
      // The repeated level is added once per group, whatever its kind, and the field index is
      // passed down unchanged.
      Leaves(child, path + (type == "LIST" ? ".list." : ".key_value."), k + 1, field, out);
    }
    if (type == "MAP") {
      EXPECT_EQ(TagAttr(below[0], "name"), "key") << path;
      EXPECT_EQ(TagAttr(below[1], "name"), "value") << path;
    } else {
      EXPECT_EQ(TagAttr(below[0], "name"), "element") << path;
    }
    return;
  }
  // A physical column must not have entries below it, not even an empty list.
  EXPECT_EQ(fields, nullptr) << path;
  out.push_back({path, type, k, field});
}

// The description names the columns the reader reads: the same paths,
// physical types and repeated levels as the record layout, each top entry
// filling the field it names, in record order.
TEST(ColumnDescription, AgreesWithTheRecordLayout) {
  auto doc = libs::base::ParseJson(ParquetJsonSchema());
  // Fatal, because the document is dereferenced from here on; the parser's message is printed with
  // the failure.
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(TagAttr(*doc, "name"), kDescriptionRoot);
  EXPECT_EQ(TagAttr(*doc, "repetitiontype"), "REQUIRED");
  const JsonValue* top = doc->Find("Fields");
  ASSERT_TRUE(top && top->IsArray());

  std::vector<std::string> names;
  std::vector<std::string> columns;
// Takes the name and the column of each field and lets the variadic part swallow the rest. The
// names come from the same list that the description is built from, so a new field needs no change
// here.
#define QUORB_TEST_NAME(Name, column, ...) \
  names.emplace_back(#Name);               \
  columns.emplace_back(column);
  QUORB_QUERYDATA_FIELDS_44(QUORB_TEST_NAME)
#undef QUORB_TEST_NAME
  ASSERT_EQ(top->AsArray().size(), names.size());

  std::vector<DescribedLeaf> described;
  for (size_t i = 0; i < names.size(); ++i) {
    const JsonValue& entry = top->AsArray()[i];
    EXPECT_EQ(TagAttr(entry, "inname"), names[i]);
    EXPECT_EQ(TagAttr(entry, "name"), columns[i]);
    // Top entries start without a prefix and with no repeated level; their index serves as the
    // field number.
    Leaves(entry, "", 0, i, described);
  }

  std::vector<archive::Leaf<QueryData>> out;
  {
    using Record = QueryData;
    // Record, field and out are used by the macro under these very names, so they cannot be
    // renamed here alone. The block keeps the first two out of the rest of the test.
    int field = 0;
    QUORB_QUERYDATA_FIELDS_44(QUORB_QUERYDATA_LEAVES)
  }
  // Fatal, because both lists are read with the same index below.
  ASSERT_EQ(described.size(), out.size());
  // The 44 fields give 52 leaves: eight of them hold a map, alone or inside a list, and so have a
  // key and a value column, while the other 36 have one column each.
  EXPECT_EQ(out.size(), 52u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(described[i].path, out[i].path);
    // The layout holds the type as a value and the description as text, so it is compared by its
    // name.
    EXPECT_EQ(described[i].type, archive::TypeName(out[i].type)) << out[i].path;
    EXPECT_EQ(described[i].k, out[i].k) << out[i].path;
    EXPECT_EQ(described[i].field, static_cast<size_t>(out[i].field)) << out[i].path;
  }
}

// The attributes beyond the layout: the nine dictionary columns, the
// required ones and the converted types of the top entries.
TEST(ColumnDescription, NamesEncodingsRepetitionsAndConvertedTypes) {
  auto doc = libs::base::ParseJson(ParquetJsonSchema());
  ASSERT_TRUE(doc);
  std::vector<std::string> dictionary, required, converted;
  // Looks at the top entries alone. The nested map keys are REQUIRED and UTF8 too, but do not
  // count here.
  for (const JsonValue& entry : doc->Find("Fields")->AsArray()) {
    const std::string name = TagAttr(entry, "name");
    if (TagAttr(entry, "encoding") == "PLAIN_DICTIONARY") dictionary.push_back(name);
    if (TagAttr(entry, "repetitiontype") == "REQUIRED") required.push_back(name);
    // UTF8 is left out as the usual case of text columns, and so are entries without a converted
    // type. The others are kept with their type, as in "id=INT_64".
    if (std::string c = TagAttr(entry, "convertedtype"); !c.empty() && c != "UTF8") converted.push_back(name + "=" + c);
  }
  // Comparing whole vectors checks the order as well, which is record order. The user_id column is
  // in this list although it has no converted type.
  EXPECT_EQ(dictionary, (std::vector<std::string>{"service_name", "service_label", "client_version", "user_id",
                                                  "profile", "operation_type", "operation_name", "status",
                                                  "internal_reason"}));
  EXPECT_EQ(required, (std::vector<std::string>{"trace_id", "operation_type", "operation_name", "duration",
                                                "sidecar_process_time", "server_process_time", "status",
                                                "type_counts", "field_counts", "path_counts", "field_time",
                                                "path_time"}));
  // The five maps of plain counts and times carry a converted type of MAP. The error_reasons_map
  // entry is of type MAP as well but has no converted type, so it must not appear here.
  EXPECT_EQ(converted, (std::vector<std::string>{"id=INT_64", "service_id=INT_64", "observed_at=TIMESTAMP_MILLIS",
                                                 "type_counts=MAP", "field_counts=MAP", "path_counts=MAP",
                                                 "field_time=MAP", "path_time=MAP"}));
}

}  // namespace
}  // namespace quorb::querydata
