/*
 * Checks the GraphQL and JSON conversions of the map and record types on values parsed from short
 * JSON texts. The error tables compare the exact message and then the target with its earlier
 * content. Success cases follow on the same target, to show that old entries are replaced and not
 * merged.
 */
#include "ent/types/maps.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorb::ent::types {
namespace {

using libs::base::JsonValue;
using libs::base::ParseJson;

// The text must be valid JSON, because the parse result is dereferenced without a check.
JsonValue Json(std::string_view text) { return *ParseJson(text); }

TEST(RequireFieldsConfig, UnmarshalGQL) {
  // The old entry serves twice: it must survive each failure and be gone after the success.
  RequireFieldsConfig r{{"Old", {"x"}}};
  const RequireFieldsConfig before = r;
  struct Case {
    std::string value;
    std::string err;
  };
  // In the last case "A" is valid and "User" is not: the good entry must not reach the target
  // either.
  const std::vector<Case> cases = {
      {R"(["User"])", "RequireFieldsConfig: not a map[string]interface{}"},
      {R"({"User": "id"})", "RequireFieldsConfig: key User not a []interface{}"},
      {R"({"User": ["id", 5]})", "RequireFieldsConfig: key User value under index 1 is not a string"},
      {R"({"A": ["id"], "User": [null]})", "RequireFieldsConfig: key User value under index 0 is not a string"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(UnmarshalGQL(Json(tc.value), &r).Text(), tc.err) << tc.value;
    EXPECT_EQ(r, before);
  }
  EXPECT_FALSE(UnmarshalGQL(Json(R"({"User": ["id", "email"], "Order": []})"), &r));
  EXPECT_EQ(r, (RequireFieldsConfig{{"Order", {}}, {"User", {"id", "email"}}}));
  std::ostringstream out;
  MarshalGQL(r, out);
  // The map is ordered, so "Order" comes before "User" whatever the input order; an empty list
  // stays [].
  EXPECT_EQ(out.str(), "{\"Order\":[],\"User\":[\"id\",\"email\"]}\n");
}

TEST(RateLimitConfig, UnmarshalGQL) {
  RateLimitConfig r{{"keep", 1}};
  struct Case {
    std::string value;
    std::string err;
  };
  // A text must be a plain integer: "1.0" fails on syntax, and 2147483648, one above the int32
  // maximum, fails on range.
  const std::vector<Case> cases = {
      {R"([1])", "RateLimitConfig : not a map[string]interface{}"},
      {R"({"a": 1.5})", "float64 is not an int"},
      {R"({"a": true})", "bool is not an int"},
      {R"({"a": null})", "<nil> is not an int"},
      {R"({"a": "1.0"})", "strconv.ParseInt: parsing \"1.0\": invalid syntax"},
      {R"({"a": "2147483648"})", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(UnmarshalGQL(Json(tc.value), &r).Text(), tc.err) << tc.value;
    EXPECT_EQ(r, (RateLimitConfig{{"keep", 1}}));
  }
  // The text holds the int32 minimum, and 4294967297 keeps only its low 32 bits, which are 1.
  EXPECT_FALSE(UnmarshalGQL(Json(R"({"a": "-2147483648", "b": 4294967297, "c": 7})"), &r));
  EXPECT_EQ(r, (RateLimitConfig{{"a", INT32_MIN}, {"b", 1}, {"c", 7}}));
}

TEST(MapScalars, ThroughJson) {
  IntegrationDestination d;
  // "KEY" reaches the field "key" through the case-insensitive pass of RecordDesc::Find; the null
  // still makes an entry.
  EXPECT_FALSE(UnmarshalGQL(Json(R"({"x": {"url": "u", "KEY": "k"}, "y": null})"), &d));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at("x")->Key, "k");
  EXPECT_FALSE(d.at("y"));
  // The prefix "x.url" is the decoder's key path: the map key, then the record field.
  EXPECT_EQ(UnmarshalGQL(Json(R"({"x": {"url": 1}})"), &d).Text(), "x.url: json: cannot unmarshal number into a string");
  EXPECT_EQ(d.size(), 2u);

  Header h;
  EXPECT_FALSE(UnmarshalGQL(Json(R"({"x-a": ["1", "2"]})"), &h));
  EXPECT_EQ(h.at("x-a"), (std::vector<std::string>{"1", "2"}));
  // NaN cannot be written as JSON, and for Header that is an exception, not a returned error.
  EXPECT_THROW((void)UnmarshalGQL(JsonValue(std::nan("")), &h), WriteFault);

  IntegrationExport e;
  // A null list decodes to an empty one, so it is written back as [] and not as null.
  EXPECT_FALSE(UnmarshalGQL(Json(R"({"metrics": ["m"], "events": null})"), &e));
  std::ostringstream out;
  MarshalGQL(e, out);
  EXPECT_EQ(out.str(), "{\"metrics\":[\"m\"],\"events\":[]}\n");
}

TEST(GQLMetric, JsonForm) {
  GQLMetric m;
  m.TypeCountTotal = 3;
  m.TypeCounts = {{"User", 2}, {"Query", 1}};
  m.FieldTime = {{"Query.me", 1500}};
  const std::string json = WriteJson(m);
  EXPECT_EQ(json,
            R"({"type_count_total":3,"type_counts":{"Query":1,"User":2},"field_counts":{},"path_counts":{},)"
            R"("field_time":{"Query.me":1500},"path_time":{}})");
  // The same text is read back by both routes, directly and as a GraphQL value.
  GQLMetric back;
  EXPECT_FALSE(DecodeJson(json, &back));
  EXPECT_EQ(back, m);
  GQLMetric g;
  EXPECT_FALSE(UnmarshalGQL(Json(json), &g));
  EXPECT_EQ(g, m);
}

}  // namespace
}  // namespace quorb::ent::types
