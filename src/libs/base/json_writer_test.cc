/*
 * Checks the JSON writer by comparing its exact output text and error messages. Writer calls
 * append to a local string, and a failure shows up afterwards through `Err()` or the returned
 * error. Raw and indented input pass through the scanner first, so those cases also pin its
 * messages and offsets. The pretty-printer cases go on to a sink or a stdio stream, where failure
 * is an exception instead.
 */
#include "libs/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

namespace quorb::libs::base {
namespace {

TEST(JsonWriterTest, RecordsInCodeOrderWithCommas) {
  std::string out;
  JsonWriter w(out);
  // A key leaves `after_key_` set, so the value after it takes no comma even though `need_comma_`
  // may still be true from the previous member. The unsigned value is 2^64 - 1, which `Int` could
  // not hold.
  w.BeginObject()
      .Key("operationName").String("")
      .Key("variables").BeginObject().Key("z").Int(-3).Key("a").Uint(18446744073709551615u).EndObject()
      .Key("list").BeginArray().Double(1.5).Bool(false).Null().BeginArray().EndArray().BeginObject().EndObject().EndArray()
      .Key("html").String("<&>")
      .EndObject();
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(out,
            R"({"operationName":"","variables":{"z":-3,"a":18446744073709551615},)"
            R"("list":[1.5,false,null,[],{}],"html":"\u003c\u0026\u003e"})");
}

TEST(JsonWriterTest, MapsAreWrittenSorted) {
  // Keys compare by bytes: "B" (0x42) precedes "a" (0x61), and "a" precedes "ab" as its prefix.
  const std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"ab", 3}, {"B", 4}};
  std::string out;
  JsonWriter(out).SortedMembers(m, [](JsonWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(out, R"({"B":4,"a":1,"ab":3,"b":2})");

  // A map with keys b and a is written with a first, also as a JsonValue.
  JsonValue::Object o;
  o["b"] = JsonValue(1);
  o["a"] = JsonValue(2);
  EXPECT_EQ(*MarshalJson(JsonValue(std::move(o))), R"({"a":2,"b":1})");
}

TEST(JsonWriterTest, RawValues) {
  struct Case {
    std::string raw;
    std::string want;  // written inside [..., raw]
  };
  const Case cases[] = {
      {" { \"b\" : [ 1 , 2.50 ] , \"a\" : \"<x>\" } ", R"([0,{"b":[1,2.50],"a":"\u003cx\u003e"}])"},
      {"12345678901234567890123", "[0,12345678901234567890123]"},
      {"", "[0,null]"},
      {"\"\\u00e9\"", "[0,\"\xc3\xa9\"]"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.BeginArray().Int(0).Raw(c.raw).EndArray();
    EXPECT_FALSE(w.Err()) << w.Err().Text();
    EXPECT_EQ(out, c.want) << "raw: " << c.raw;
  }
}

TEST(JsonWriterTest, FailuresAreKept) {
  {
    std::string out;
    JsonWriter w(out);
    // `Raw` puts its own prefix before the scanner's message, hence "json:" twice. Offset 5 counts
    // from zero within the raw text, not the output.
    w.BeginObject().Key("x").Raw("{\"a\":}").EndObject();
    EXPECT_EQ(w.Err().Text(),
              "json: invalid raw value: json: invalid character '}' looking for beginning of value at offset 5");
  }
  {
    std::string out;
    JsonWriter w(out);
    // Both numbers fail, but `Fail` keeps only the first error.
    w.BeginArray().Double(std::nan("")).Double(std::numeric_limits<double>::infinity()).EndArray();
    EXPECT_EQ(w.Err().Text(), "json: unsupported value: NaN");
  }
  JsonValue::Array a{JsonValue(1), JsonValue(-std::numeric_limits<double>::infinity())};
  auto m = MarshalJson(JsonValue(std::move(a)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "json: unsupported value: -Inf");
}

TEST(IndentJsonTest, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Closing an empty container clears `empty_`, so the parent of "e":[] still breaks the line
  // before its own brace.
  const Case cases[] = {
      {"1", "1"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {R"({"a":1,"b":[true,{"c":null}],"d":{},"e":[]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": {},\n  \"e\": []\n}"},
      {R"([["x"]])", "[\n  [\n    \"x\"\n  ]\n]"},
  };
  for (const auto& c : cases) {
    auto got = IndentJson(c.in, "  ");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << "input: " << c.in;
  }
  EXPECT_EQ(IndentJson("[1,", "  ").error().Text(), "json: unexpected end of JSON input at offset 3");
}

TEST(PrefixPrettyWriterTest, OneWriteWithPrefix) {
  // Copies are kept because the view points into a string local to `PrefixPrettyWriter`.
  std::vector<std::string> writes;
  auto sink = [&](std::string_view s) {
    writes.emplace_back(s);
    return true;
  };
  PrefixPrettyWriter(sink, "config", R"({"a":1})");
  PrefixPrettyWriter(sink, "", "[2]");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "config: {\n  \"a\": 1\n}\n");
  EXPECT_EQ(writes[1], "[\n  2\n]\n");
}

TEST(PrefixPrettyWriterTest, FailuresRaise) {
  auto ok_sink = [](std::string_view) { return true; };
  // The text fails to parse before the sink is called; below, valid text reaches a sink that
  // refuses it.
  EXPECT_THROW(PrefixPrettyWriter(ok_sink, "error", "{"), PrettyWriteFault);
  auto failing_sink = [](std::string_view) { return false; };
  EXPECT_THROW(PrefixPrettyWriter(failing_sink, "error", "{}"), PrettyWriteFault);

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  PrefixPrettyWriter(f, "p", "{\"k\":\"v\"}");
  // Reading must start at the beginning, as the write left the position at the end.
  std::rewind(f);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "p: {\n  \"k\": \"v\"\n}\n");
}

}  // namespace
}  // namespace quorb::libs::base
