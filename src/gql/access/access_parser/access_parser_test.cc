/*
 * Checks how access text becomes an AccessDocument and what a failed parse returns and reports.
 * The tests feed literal texts through `ParseTexts`, which hands `Parse` a callback in place of
 * standard output, so the returned error and the written report can be compared separately.
 * `MustParse` builds on it for texts that have to succeed. Results are examined by walking the
 * operation, type and input maps, or through the JSON and canonical text when the whole document
 * matters. The last test runs the parser on a stack of limited size, with nesting at and beyond
 * the bound.
 */
#include "gql/access/access_parser/access_parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testutil/small_stack.h"

namespace quorb::gql::access::access_parser {
namespace {

using access_ast::Field;

// Outcome of one parse call. `doc` can hold an error, a document, or a null pointer without an
// error when there were no sources, so a true `doc` alone does not promise a document.
struct Parsed {
  Expected<AccessDocumentPtr> doc;
  std::string output;  // what went to the error output
};

// Takes (role name, text) pairs in merge order. The callback appends, so `output` would hold
// several reports if more than one were written, and its `true` tells the parser that the write
// succeeded.
Parsed ParseTexts(std::vector<std::pair<std::string_view, std::string_view>> texts) {
  std::vector<Source> sources;
  for (auto [name, content] : texts) sources.push_back(Source{name, content});
  Parsed p;
  p.doc = Parse(sources, [&](std::string_view s) {
    p.output += s;
    return true;
  });
  return p;
}

// A failed parse is recorded as a test failure and gives null instead of stopping the test, so
// callers that go on to use several parts of the document assert on the pointer first.
AccessDocumentPtr MustParse(std::string_view text) {
  Parsed p = ParseTexts({{"role", text}});
  EXPECT_TRUE(p.doc.has_value()) << text << ": " << (p.doc ? "" : p.doc.error().Text());
  return p.doc ? std::move(*p.doc) : nullptr;
}

// The JSON form shows details that the canonical text hides, such as a map that is null because no
// block was read.
std::string Json(const AccessDocument& doc) {
  std::string out;
  doc.MarshalGQL(out);
  return out;
}

constexpr std::string_view kExample =
    "query { viewer { login } repository { name owner: User } users(filter: UserFilter) { * } }\n"
    "mutation { *(depth: 2) }\n"
    "type User { login email }\n"
    "input UserFilter { name }\n";

TEST(ParseTest, Example) {
  AccessDocumentPtr doc = MustParse(kExample);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(doc->Operations.size(), 2u);
  const auto* query = doc->Operations.Find("query");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->Operation, "query");
  // A parsed block carries no source position, although errors are reported with one.
  EXPECT_EQ(query->Position, nullptr);
  const Field* owner = query->SelectionSet->Fields.Find("repository")->SelectionSet->Fields.Find("owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->TypeName, "User");
  EXPECT_EQ(owner->SelectionSet, nullptr);
  const Field* users = query->SelectionSet->Fields.Find("users");
  ASSERT_EQ(users->Arguments.size(), 1u);
  EXPECT_EQ(users->Arguments[0].Name, "filter");
  EXPECT_EQ(users->Arguments[0].InputType, "UserFilter");
  // A wildcard without a depth is stored as 999, the same value as an explicit `depth: 999`.
  EXPECT_EQ(users->SelectionSet->FullSelection, 999);
  // `present()` tells a field without an argument list apart from one that has a list, which the
  // size alone could not do.
  EXPECT_FALSE(query->SelectionSet->Fields.Find("viewer")->Arguments.present());
  EXPECT_EQ(doc->Operations.Find("mutation")->SelectionSet->FullSelection, 2);
  EXPECT_TRUE(doc->Operations.Find("mutation")->SelectionSet->Fields.empty());
  ASSERT_NE(doc->Types.Find("User"), nullptr);
  EXPECT_EQ(doc->Types.Find("User")->SelectionSet->Fields.size(), 2u);
  ASSERT_NE(doc->Inputs.Find("UserFilter"), nullptr);
  EXPECT_TRUE(doc->HasFullSelection);
}

TEST(ParseTest, EmptyTextsGiveNoBlocks) {
  // Comments, blanks and commas produce no tokens, so these texts reach the end of input at once.
  // That is a valid document whose three maps are null, not an error.
  for (std::string_view text : {"", "  # only a comment\n# and another", ",,,"}) {
    AccessDocumentPtr doc = MustParse(text);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Json(*doc), R"({"Operations":null,"Types":null,"Inputs":null,"HasFullSelection":false})"
                          "\n");
  }
}

TEST(ParseTest, NoSourcesGiveNoDocument) {
  Parsed p = ParseTexts({});
  ASSERT_TRUE(p.doc);
  EXPECT_EQ(*p.doc, nullptr);
}

TEST(ParseTest, BlocksAndReplacement) {
  // A keyword without braces is an empty block; parsing goes on.
  AccessDocumentPtr doc = MustParse("query type T { a }");
  ASSERT_NE(doc->Operations.Find("query"), nullptr);
  // The set of an empty block is an empty record, not null, so it can be read without a check.
  EXPECT_TRUE(doc->Operations.Find("query")->SelectionSet->Fields.empty());
  EXPECT_NE(doc->Types.Find("T")->SelectionSet->Fields.Find("a"), nullptr);

  // A later block of one key replaces the earlier in one text; across
  // sources the blocks merge.
  EXPECT_EQ(MustParse("query { a } query { b }")->String(), "query { b }");
  // The same two blocks give "a b" here and only "b" above: replacement happens while one text is
  // read, the union only between the documents of different sources.
  Parsed two = ParseTexts({{"one", "query { a }"}, {"two", "query { b }"}});
  ASSERT_TRUE(two.doc);
  EXPECT_EQ((*two.doc)->String(), "query { a b }");

  // A later rule of one name replaces the earlier; so does a later wildcard.
  EXPECT_EQ(MustParse("query { a { x } a { y } *(depth: 1) * }")->String(), "query { * }");
  // The operation case above prints only its wildcard, which hides the field rules. This one has
  // no wildcard, so it shows that the second `a` drops `x` instead of joining it with `y`.
  EXPECT_EQ(MustParse("type T { a { x } a { y } }")->String(), "\ntype T { a { y } }");
}

TEST(ParseTest, WildcardDepth) {
  struct Case {
    std::string_view text;
    int64_t depth;
  };
  // The value goes through `ParseDepth` whatever its token kind: 1.5 and abc are no integers and
  // give 0, while the quoted "+7" gives 7. An argument not called `depth` is ignored, so `*(other:
  // 4)` keeps 999. Numbers outside the 64-bit range stop at the nearest limit.
  const Case cases[] = {
      {"query { * }", 999},
      {"query { *(depth: 2) }", 2},
      {"query { *(depth: -3) }", -3},
      {"query { *(depth: 1.5) }", 0},
      {"query { *(depth: abc) }", 0},
      {"query { *(depth: \"12\") }", 12},
      {"query { *(depth: \"+7\") }", 7},
      {"query { *(other: 4) }", 999},
      {"query { *(depth: 4 other: 5) }", 4},
      {"query { *(depth: 99999999999999999999) }", std::numeric_limits<int64_t>::max()},
      {"query { *(depth: -99999999999999999999) }", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    AccessDocumentPtr doc = MustParse(c.text);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->Operations.Find("query")->SelectionSet->FullSelection, c.depth) << c.text;
    EXPECT_TRUE(doc->HasFullSelection);
  }
}

TEST(ParseTest, ArgumentValuesAreAnyToken) {
  // The raw literal leaves the backslash and `t` for the lexer to decode, so the first value holds
  // a real tab. Punctuation such as `[` is accepted as a value too, but has no text of its own and
  // is stored as an empty string.
  AccessDocumentPtr doc = MustParse(R"(query { a(x: "In\tput" y: 3 z: [) })");
  const Field* a = doc->Operations.Find("query")->SelectionSet->Fields.Find("a");
  ASSERT_EQ(a->Arguments.size(), 3u);
  EXPECT_EQ(a->Arguments[0].InputType, "In\tput");
  EXPECT_EQ(a->Arguments[1].InputType, "3");
  EXPECT_EQ(a->Arguments[2].InputType, "");
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
    bool reported;  // also written to the error output
  };
  // The `reported` column separates the two kinds of failure: syntax errors are also written to
  // the output, lexical ones are only returned. An unnamed source appears as "input" in the error,
  // keywords are case-sensitive (`Query` is refused), and a block cannot start without its
  // keyword.
  const Case cases[] = {
      {"admin", "fragment F { a }", "admin:1: Unexpected Name(fragment)", true},
      {"", "query { a }\n  Query { a }", "input:2: Unexpected Name(Query)", true},
      {"admin", "query { a {", "admin:1: Expected Name, found <EOF>", true},
      {"admin", "query { a: T(x: Y) }", "admin:1: Expected Name, found (", true},
      {"admin", "{ a }", "admin:1: Unexpected CurlyBracketOpen", true},
      {"admin", "query { a(x y) }", "admin:1: Expected :, found Name", true},
      // The rule rejects the Invalid token before it is consumed.
      {"admin", "query { a! }", "admin:1: Expected Name, found <Invalid>", true},
      // A consumed Invalid token gives the lexical error.
      {"admin", "type ! { a }", "admin:1: Cannot parse the unexpected character \"!\".", false},
      {"admin", "query { a(x: \"open) }", "admin:1: Unterminated string.", false},
      {"admin", "\n\nquery { 'a' }", "admin:3: Expected Name, found <Invalid>", true},
      // The last value read was decoded; the next string reuses the buffer.
      {"admin", "query { a(x: \"s\\tq\" \"\"\"u\"\"\" \"v\\tw\") }", "admin:1: Expected Name, found BlockString", true},
  };
  for (const Case& c : cases) {
    Parsed p = ParseTexts({{c.name, c.text}});
    ASSERT_FALSE(p.doc) << c.text;
    EXPECT_EQ(p.doc.error().Text(), c.error) << c.text;
    EXPECT_EQ(!p.output.empty(), c.reported) << c.text;
  }
}

// An empty argument list names no argument: the field's rule reads, and
// is written, as the rule without the list.
TEST(ParseTest, EmptyArgumentListIsNone) {
  struct Case {
    std::string_view with_list;
    std::string_view without;
  };
  const Case cases[] = {
      {"query { a() }", "query { a }"},
      {"query { a() { b } }", "query { a { b } }"},
      {"query { a { b( ) c(x: X) } }", "query { a { b c(x: X) } }"},
      {"type T { a() }", "type T { a }"},
      {"input I { a() }", "input I { a }"},
  };
  for (const Case& c : cases) {
    AccessDocumentPtr with_list = MustParse(c.with_list);
    AccessDocumentPtr without = MustParse(c.without);
    ASSERT_NE(with_list, nullptr) << c.with_list;
    ASSERT_NE(without, nullptr) << c.without;
    // All three forms are compared because an empty list kept as "present" could show in one of
    // them and not in another.
    EXPECT_EQ(Json(*with_list), Json(*without)) << c.with_list;
    EXPECT_EQ(with_list->String(), without->String()) << c.with_list;
    EXPECT_EQ(with_list->FullString(false), without->FullString(false)) << c.with_list;
  }
  AccessDocumentPtr doc = MustParse("query { a() }");
  ASSERT_NE(doc, nullptr);
  EXPECT_FALSE(doc->Operations.Find("query")->SelectionSet->Fields.Find("a")->Arguments.present());
  EXPECT_EQ(doc->String(), "query { a }");
}

TEST(ParseTest, ErrorReportIsIndentedJsonWithFile) {
  Parsed p = ParseTexts({{"admin", "query { a }\n  fragment"}});
  ASSERT_FALSE(p.doc);
  EXPECT_EQ(p.output,
            "error: {\n"
            "  \"message\": \"Unexpected Name(fragment)\",\n"
            "  \"locations\": [\n"
            "    {\n"
            "      \"line\": 2,\n"
            "      \"column\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"extensions\": {\n"
            "    \"file\": \"admin\"\n"
            "  }\n"
            "}\n");
  // Without a source name the report leaves out `extensions` altogether, and does not fall back to
  // "input" as the returned error does.
  Parsed anonymous = ParseTexts({{"", "}"}});
  EXPECT_EQ(anonymous.output,
            "error: {\n  \"message\": \"Unexpected CurlyBracketClose\",\n  \"locations\": [\n    {\n"
            "      \"line\": 1,\n      \"column\": 1\n    }\n  ]\n}\n");
}

TEST(ParseTest, FailedReportDoesNotFailTheParse) {
  std::vector<Source> sources = {Source{"r", "query { a } oops"}};
  // The callback refuses the report, yet the caller must still get the syntax error and not one
  // about writing. The valid block before `oops` gives no partial document either.
  auto doc = Parse(sources, [](std::string_view) { return false; });
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "r:1: Unexpected Name(oops)");
}

TEST(ParseTest, FirstFailingSourceEndsTheParse) {
  // Source "c" is invalid as well, but its error must not appear, because "b" fails first. The
  // document already read from "a" is dropped.
  Parsed p = ParseTexts({{"a", "query { x }"}, {"b", "query { y"}, {"c", "nonsense"}});
  ASSERT_FALSE(p.doc);
  EXPECT_EQ(p.doc.error().Text(), "b:1: Expected Name, found <EOF>");
}

// Builds one query with `levels` selection sets inside each other: `Nested(2)` is "query { a { a
// }}".
std::string Nested(int levels) {
  std::string s = "query ";
  for (int i = 0; i < levels; ++i) s += "{ a ";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(ParseTest, NestingIsBoundedOnASmallStack) {
  struct Result {
    bool ok_at_limit = false;
    std::string deep_error;
  } result;
  // The lambda runs on a stack of the given size, so recursion that grew with the input would
  // exhaust it. It only fills `result`; the expectations on the outcome follow after it returns.
  ASSERT_TRUE(testutil::RunOnStack(testutil::HostStackSize(), [&result] {
    std::string at_limit = Nested(access_ast::kMaxNestingDepth);
    std::vector<Source> s1 = {Source{"r", at_limit}};
    result.ok_at_limit = Parse(s1, [](std::string_view) { return true; }).has_value();
    // The first query is one level too deep (129), so the parse has to end there. The 100000
    // levels behind it would need far more stack if the parser went on after the error.
    std::string deep = Nested(access_ast::kMaxNestingDepth + 1) + Nested(100000);
    std::vector<Source> s2 = {Source{"r", deep}};
    auto doc = Parse(s2, [](std::string_view) { return true; });
    if (!doc) result.deep_error = doc.error().Text();
  }));
  EXPECT_TRUE(result.ok_at_limit);
  EXPECT_EQ(result.deep_error, "r:1: nesting deeper than 128 levels");
}

}  // namespace
}  // namespace quorb::gql::access::access_parser
