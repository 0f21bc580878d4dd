/*
 * Pins the exact text and JSON bytes of single errors and error lists, the decoding of a list, and
 * the path and operation-key values. The form tests are tables: a row pairs a built error with its
 * expected output, and its name is printed when they differ. The reason test instead captures log
 * lines, because GetReason returns "" for several different states and only the log tells them
 * apart.
 */
#include "gql/gqltypes/gql_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/gqltypes/operation_key.h"
#include "libs/base/json_value.h"
#include "libs/log/log_test_hooks.h"

namespace quorb::gql::gqltypes {
namespace {

using libs::base::JsonValue;

// Fills the extensions directly, so a test can store a value that is not a text, which SetReason
// and ErrorLocf cannot do. The extensions exist even when `ext` is empty, and a repeated key keeps
// its last value.
ErrorRef WithExtensions(std::string message, std::vector<std::pair<std::string, JsonValue>> ext) {
  auto e = NewError(std::move(message));
  e->Extensions.emplace();
  for (auto& [k, v] : ext) (*e->Extensions)[k] = v;
  return e;
}

TEST(ErrorTest, SerializeWritesOnlyMessageAndPath) {
  struct Case {
    const char* name;
    ErrorRef err;
    std::string want;
  };
  // Built outside the table because the location and the reason are set after construction;
  // neither may show up in the JSON.
  auto located = NewError("m");
  located->Locations.push_back({3, 4});
  located->SetReason("MAX_DEPTH");
  // In the invalid UTF-8 row each bad byte gives its own U+FFFD: \xff and \xc3 give one each, the
  // "(" after them is kept, and the cut-off \xe2\x82 gives two.
  const Case cases[] = {
      {"message only", NewError("m"), R"({"message":"m"})"},
      {"extensions and locations stay out", located, R"({"message":"m"})"},
      {"escapes", NewError("a\"b\\c\nd\te\x01<&>é"), "{\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001<&>é\"}"},
      {"invalid UTF-8 becomes U+FFFD", NewError("a\xff\xc3(b\xe2\x82"),
       "{\"message\":\"a\\ufffd\\ufffd(b\\ufffd\\ufffd\"}"},
      {"typed path", NewError("m", Path().AddFieldName("users").AddIndex(3).AddFieldName("name")),
       R"({"message":"m","path":["users",3,"name"]})"},
      {"made path keeps texts", NewError("m", MakePath("users.3.name")), R"({"message":"m","path":["users","3","name"]})"},
      {"empty text makes one empty item", NewError("m", MakePath("")), R"({"message":"m","path":[""]})"},
      {"external error", FromExternalError("INVALID_ACCESS", "x", "a.0.b", std::vector<Location>{{1, 2}}),
       R"({"message":"x","path":["a","0","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Serialize(), c.want) << c.name;
    EXPECT_EQ(c.err->MarshalJSON(), c.want) << c.name;
  }
}

TEST(ErrorTest, TextForm) {
  struct Case {
    const char* name;
    ErrorRef err;
    std::string want;
  };
  // A location without a "file" extension prints nothing before the first colon, while an empty
  // "file" prints "input"; the next two errors keep these cases apart.
  auto no_file = NewError("bad");
  no_file->Locations.push_back({12, 5});
  auto empty_file = WithExtensions("bad", {{"file", JsonValue("")}});
  empty_file->Locations.push_back({1, 2});
  auto with_path = NewError("m", MakePath("a.b"));
  const Case cases[] = {
      {"plain", NewError("m"), "m\n"},
      {"location without file", no_file, "bad\n\tlocation:  :12:5\n"},
      {"empty file shows input", empty_file, "bad\n\tlocation:  input:1:2\n"},
      {"located schema error", ErrorLocf(3, 7, "schema.graphql", "users", "type", "duplicate type %s (%d)", "User", 2),
       "duplicate type User (2)\n\tsubgraph:  users\n\tlocation:  schema.graphql:3:7\n\tattribute: type\n"},
      {"empty subgraph and attribute left out", ErrorLocf(1, 1, "f", "", "", "x"), "x\n\tlocation:  f:1:1\n"},
      {"path ends with a blank", with_path, "m\na.b "},
      {"file not a text", WithExtensions("m", {{"file", JsonValue(int64_t{1})}}), "m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err->Text(), c.want) << c.name;
  // A null reference gives the empty text instead of being dereferenced.
  EXPECT_EQ(ErrorText(nullptr), "");
}

TEST(ErrorTest, ErrorLocfSetsAllThreeExtensions) {
  // Two arguments for three verbs: %v takes "a", %s takes "b", %% takes none, and %d finds nothing
  // left, so its own letter appears in the MISSING mark.
  auto e = ErrorLocf(1, 2, "", "", "", "%v and %s%%, %d", "a", "b");
  EXPECT_EQ(e->Message, "a and b%, %!d(MISSING)");
  ASSERT_TRUE(e->Extensions.has_value());
  EXPECT_EQ(e->Extensions->size(), 3u);
  for (const char* key : {"subgraph", "file", "attribute"}) {
    // Stops the test here if the key is absent, so that at() is reached only for a key that
    // exists.
    ASSERT_TRUE(e->Extensions->count(key)) << key;
    EXPECT_EQ(e->Extensions->at(key).AsString(), "") << key;
  }
  EXPECT_EQ(e->Locations, (std::vector<Location>{{1, 2}}));
}

TEST(ErrorTest, ReasonsAndTheirLogs) {
  // Declared before the scoped logger, which holds its address, so that it is destroyed after it.
  libs::log::test_hooks::CaptureSink sink;
  libs::log::Config config{"trace", "json", true};
  libs::log::test_hooks::ScopedLogger scoped(config, &sink);

  auto e = NewError("m");
  // An error without extensions has no reason and logs nothing.
  EXPECT_EQ(e->GetReason(), "");
  EXPECT_TRUE(sink.Lines().empty());
  e->SetReason("RATE_LIMIT");
  // The second call replaces the first reason rather than adding to it.
  e->SetReason("MAX_DEPTH");
  EXPECT_EQ(e->GetReason(), "MAX_DEPTH");

  EXPECT_EQ(WithExtensions("m", {{"other", JsonValue("x")}})->GetReason(), "");
  EXPECT_EQ(WithExtensions("m", {{"reason", JsonValue(int64_t{1})}})->GetReason(), "");
  const auto lines = sink.Lines();
  // Exactly two lines also proves that the GetReason call that found a text logged nothing. The
  // assertion ends the test before the indexing below can run past the end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].second.find("no reasons provided"), std::string::npos) << lines[0].second;
  EXPECT_NE(lines[0].second.find("\"error\""), std::string::npos) << lines[0].second;
  EXPECT_NE(lines[1].second.find("reasons is not a string type"), std::string::npos) << lines[1].second;
  EXPECT_EQ(NewError("m", {}, "invalid access")->GetCode(), "invalid access");
}

TEST(ErrorsTest, ListsAndTheirForms) {
  Errors list;
  EXPECT_EQ(list.Serialize(), "");
  list.errors = {NewError("a"), NewError("b", MakePath("x"))};
  EXPECT_EQ(list.Serialize(), R"({"message":"a"},{"message":"b","path":["x"]})");
  std::string out;
  list.MarshalGQL(out);
  EXPECT_EQ(out, R"({"errors":[{"message":"a"},{"message":"b","path":["x"]}]})");

  GqlErrors gql(list.errors);
  // Each text already ends its message with a line feed and the join adds another: "a\n", "\n",
  // then "b\nx " with the path's closing blank.
  EXPECT_EQ(gql.Text(), "a\n\nb\nx ");
  // `gql` is passed by value, so the error value holds its own list, which As finds again by type.
  quorb::Error as = AsError(gql);
  ASSERT_NE(as.As<GqlErrors>(), nullptr);
  EXPECT_EQ(as.As<GqlErrors>()->List().size(), 2u);
  EXPECT_EQ(as.Text(), "a\n\nb\nx ");
}

TEST(ErrorsTest, UnmarshalGQL) {
  auto value = libs::base::ParseJson(
      R"({"errors":[{"message":"m","path":["a",2,1.5],"extensions":{"reason":"R"},"locations":[{"line":1,"column":2}]}]})");
  ASSERT_TRUE(value.has_value());
  Errors list;
  // An error value tests true when it holds an error, so false here means the list was accepted.
  EXPECT_FALSE(list.UnmarshalGQL(*value));
  ASSERT_EQ(list.errors.size(), 1u);
  // The integer 2 stays a bare index, while 1.5 cannot be one and comes back as the text "1.5".
  EXPECT_EQ(list.errors[0]->Serialize(), R"({"message":"m","path":["a",2,"1.5"]})");
  EXPECT_EQ(list.errors[0]->GetReason(), "R");
  EXPECT_TRUE(list.errors[0]->Locations.empty());

  Errors none;
  EXPECT_FALSE(none.UnmarshalGQL(*libs::base::ParseJson(R"({"errors":null})")));
  EXPECT_TRUE(none.errors.empty());

  struct Bad {
    std::string json;
    std::string want;
  };
  // Every row is valid JSON with one wrong shape, so dereferencing the parse result below is sound
  // and the refusal comes from UnmarshalGQL.
  const Bad bad[] = {
      {"[]", "errors: value is not a map"},
      {R"({"errors":{}})", "errors: \"errors\" is not a list"},
      {R"({"errors":[1]})", "errors: an error is not a map"},
      {R"({"errors":[{"message":1}]})", "errors: \"message\" is not a text"},
      {R"({"errors":[{"message":"m","path":[true]}]})", "errors: a \"path\" item is neither a text nor a number"},
      {R"({"errors":[{"message":"m","extensions":[]}]})", "errors: \"extensions\" is not a map"},
  };
  for (const auto& b : bad) {
    // A fresh list for each row, so the emptiness check shows that this refused input added
    // nothing.
    Errors l;
    quorb::Error err = l.UnmarshalGQL(*libs::base::ParseJson(b.json));
    EXPECT_EQ(err.Text(), b.want) << b.json;
    EXPECT_TRUE(l.errors.empty()) << b.json;
  }
}

TEST(PathTest, Operations) {
  const Path p = Path().AddFieldName("a").AddIndex(0).AddFieldName("b");
  EXPECT_EQ(p.Items(), (std::vector<std::string>{"a", "0", "b"}));
  EXPECT_EQ(p.String(), "a.0.b");
  EXPECT_EQ(p.Pop().String(), "a.0");
  EXPECT_EQ(p.String(), "a.0.b");  // unchanged
  // Neighbouring dots enclose an empty item, which is kept.
  EXPECT_EQ(MakePath("a..b").Items(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Path().String(), "");
  EXPECT_TRUE(Path().Items().empty());
}

TEST(OperationKeyTest, EqualWhenBothMembersAre) {
  const OperationKey a{OperationKind::kQuery, "Q"};
  EXPECT_EQ(a, (OperationKey{OperationKind::kQuery, "Q"}));
  EXPECT_NE(a, (OperationKey{OperationKind::kMutation, "Q"}));
  EXPECT_NE(a, (OperationKey{OperationKind::kQuery, "R"}));
  // Equal keys must hash alike for map lookups to work. Unequal keys may collide, so their hashes
  // are not compared.
  EXPECT_EQ(std::hash<OperationKey>{}(a), std::hash<OperationKey>{}(OperationKey{OperationKind::kQuery, "Q"}));
  EXPECT_EQ(static_cast<int>(OperationKind::kSubscription), 3);
}

}  // namespace
}  // namespace quorb::gql::gqltypes
