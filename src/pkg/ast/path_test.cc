/*
 * Checks the text forms, equality and JSON forms of paths against literal expectations. Tables
 * hold the cases where one input has several results to compare, and two small helpers build name
 * and index items.
 */
#include "pkg/ast/path.h"

#include <gtest/gtest.h>

namespace quorb::pkg::ast {
namespace {

// The item only views the name; the tests pass string literals, which live for the whole program.
PathItem Name(std::string_view n) { return PathItem{FieldName, 0, n}; }
PathItem Idx(int64_t i) { return PathItem{ArrayIndex, i, {}}; }

TEST(PathTest, TextForms) {
  struct Case {
    Path path;
    std::string text, dotted;
  };
  // The item of unknown kind carries both an index and a name, and neither is printed, but the
  // separators on both sides stay.
  const std::vector<Case> cases = {
      {Path{}, "[]", ""},
      {Path{{Name("user"), Idx(0), Name("name")}}, "[user,0,name]", "user.0.name"},
      {Path{{Name("")}}, "[query]", "query"},
      {Path{{Name("a"), PathItem{UnknownPathKind, 5, "x"}, Name("b")}}, "[a,,b]", "a..b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.String(), c.text);
    EXPECT_EQ(c.path.DotDelimitedString(), c.dotted);
  }
}

TEST(PathTest, Equality) {
  EXPECT_TRUE((Path{{Name("a"), Idx(1)}}).Equals(Path{{Name("a"), Idx(1)}}));
  EXPECT_FALSE((Path{{Name("a"), Idx(1)}}).Equals(Path{{Name("a"), Idx(2)}}));
  EXPECT_FALSE((Path{{Name("a")}}).Equals(Path{{Name("a"), Idx(2)}}));
  // Both paths have one item, so it is the kind that tells them apart.
  EXPECT_FALSE((Path{{Name("a")}}).Equals(Path{{Idx(0)}}));
  // Names are compared for every kind; a stale index of a name item is not.
  EXPECT_TRUE((Path{{PathItem{FieldName, 3, "id"}}}).Equals(Path{{PathItem{FieldName, 7, "id"}}}));
  EXPECT_FALSE((Path{{PathItem{ArrayIndex, 1, "x"}}}).Equals(Path{{PathItem{ArrayIndex, 1, "y"}}}));
}

TEST(PathTest, MarshalJSON) {
  EXPECT_EQ(*Idx(-3).MarshalJSON(), "-3");
  EXPECT_EQ(*Name("id").MarshalJSON(), "\"id\"");
  // The name already holds a backslash before its quote, and no second one is added.
  EXPECT_EQ(*Name("a\\\"b").MarshalJSON(), "\"a\\\"b\"");  // written as it is
  auto bad = PathItem{UnknownPathKind, 0, {}}.MarshalJSON();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cannot marshal unknown PathKind");
  EXPECT_EQ(*(Path{{Name("user"), Idx(2)}}).MarshalJSON(), "[\"user\",2]");
  EXPECT_FALSE((Path{{Name("user"), PathItem{}}}).MarshalJSON());
}

TEST(PathTest, UnmarshalJSON) {
  struct Case {
    std::optional<std::string_view> data;
    std::string err;
    PathKind kind;
    int64_t index;
    std::string_view name;
  };
  // In the name row the backslash and the n stay two separate bytes, since escapes are not
  // decoded. 2147483648 is one more than 32 signed bits can hold.
  const std::vector<Case> cases = {
      {std::nullopt, "data must not be nil", UnknownPathKind, 0, ""},
      {"12", "", ArrayIndex, 12, ""},
      {"-7", "", ArrayIndex, -7, ""},
      {"\"a\\nb\"", "", FieldName, 0, "a\\nb"},
      {"\"\"", "", FieldName, 0, ""},
      {"2147483648", "parsing \"2147483648\": value out of range", UnknownPathKind, 0, ""},
      {"1.5", "parsing \"1.5\": invalid syntax", UnknownPathKind, 0, ""},
      {"", "parsing \"\": invalid syntax", UnknownPathKind, 0, ""},
      {"\"", "parsing \"\"\": invalid syntax", UnknownPathKind, 0, ""},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh item, so the failing rows, which expect the default values,
    // also show that an error leaves the item unchanged.
    PathItem item;
    Error err = item.UnmarshalJSON(c.data);
    EXPECT_EQ(err.Text(), c.err) << c.data.value_or("<nil>");
    EXPECT_EQ(item.Kind, c.kind) << c.data.value_or("<nil>");
    EXPECT_EQ(item.ArrayIndex, c.index);
    EXPECT_EQ(item.FieldName.bytes, c.name);
  }
}

}  // namespace
}  // namespace quorb::pkg::ast
