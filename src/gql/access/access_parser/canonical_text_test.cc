// The canonical text of documents read from access text and from the JSON
// form (which alone carries notes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/access/access_parser/access_parser.h"

namespace quorb::gql::access::access_parser {
namespace {

// Reads one source under a fixed role name and ignores error reports; a text that fails to parse
// fails the test and gives null.
AccessDocumentPtr CanonicalDoc(std::string_view text) {
  std::vector<Source> s = {Source{"role", text}};
  auto d = Parse(s, [](std::string_view) { return true; });
  EXPECT_TRUE(d) << text;
  return d ? std::move(*d) : nullptr;
}

// Goes through the JSON form also because it can key a rule under something other than its name,
// which access text cannot express.
AccessDocumentPtr FromJson(std::string_view json) {
  auto v = libs::base::ParseJson(json);
  EXPECT_TRUE(v) << json;
  auto d = access_ast::AccessDocumentFromJson(*v);
  EXPECT_TRUE(d) << json;
  return d ? std::move(*d) : nullptr;
}

// Checks the one-line form, where names are sorted and a bare wildcard stands for depth 999.
TEST(CanonicalTextTest, Compact) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  // Operations print as query, subscription, mutation, whatever their order in the text. A rule
  // with an empty set is left out even when it has arguments, so `a(x: X) { } b` prints only `b`.
  // An empty operation disappears, but an empty type stays as "type T". Separators count too:
  // types start with a newline even without operations, and an empty mutation after a query still
  // leaves the newline between them.
  const Case cases[] = {
      {"query { viewer { login } repository { name owner: User } users(filter: UserFilter) { * } }\n"
       "mutation { *(depth: 2) }\ntype User { login email }\ninput UserFilter { name }",
       "query { repository { name owner: User } users(filter: UserFilter) { * } viewer { login } }\n"
       "mutation { *(depth:2) }\ntype User { email login }\ninput UserFilter { name }"},
      {"", ""},
      {"type B { x } type A { y }", "\ntype A { y }\ntype B { x }"},
      {"type T", "\ntype T"},
      {"type T { }", "\ntype T"},
      {"type T { a { } }", "\ntype T"},
      {"query { a } mutation { }", "query { a }\n"},
      {"query { } mutation { a }", "mutation { a }"},
      {"query { *(depth: 999) }", "query { * }"},
      {"query { *(depth: 0) }", "query { *(depth:0) }"},
      {"query { a { *(depth: -1) } }", "query { a { *(depth:-1) } }"},
      {"query { a(x: X) { } b }", "query { b }"},
      {"query { a: T { b } }", "query { a: T { b } }"},
      {"query { a() }", "query { a }"},
      {"query { a(x: X y: Y) { * } }", "query { a(x: X, y: Y) { * } }"},
      {"subscription { s } mutation { m } query { q }", "query { q }\nsubscription { s }\nmutation { m }"},
      {"input I { * }", "\ninput I { * }"},
  };
  for (const Case& c : cases) {
    AccessDocumentPtr doc = CanonicalDoc(c.text);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->String(), c.compact) << c.text;
  }
  // A null document has a text as well, the empty one, so callers may print a merge that found no
  // document.
  EXPECT_EQ(access_ast::Stringify(nullptr, false, false), "");
}

TEST(CanonicalTextTest, Indented) {
  struct Case {
    std::string_view text;
    std::string_view indented;
  };
  // Each level adds one tab, and arguments take a line each with commas between them. Type and
  // input blocks are preceded by a blank line even when no operation comes first, hence the two
  // leading newlines.
  const Case cases[] = {
      {"query { viewer { login } }", "query {\n\tviewer {\n\t\tlogin\n\t}\n}"},
      {"type T { a }", "\n\ntype T {\n\ta\n}"},
      {"query { * } mutation { a(x: X, y: Y) { *(depth: 1) } }",
       "query {\n\t*\n}\n\nmutation {\n\ta(\n\t\tx: X,\n\t\ty: Y\n\t) {\n\t\t*(depth:1)\n\t}\n}"},
      {"input I { a { b } }", "\n\ninput I {\n\ta {\n\t\tb\n\t}\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalDoc(c.text)->FullString(false), c.indented) << c.text;
}

// Rules with notes: left out of compact operation and type blocks, kept
// without their notes in input blocks, shown with them when asked.
TEST(CanonicalTextTest, Notes) {
  AccessDocumentPtr doc = FromJson(R"({
    "Operations": {
      "query": {"Operation": "query", "Error": "q note", "SelectionSet": {"Fields": {
        "a": {"Name": "a", "Error": "a note", "SelectionSet": {"Fields": {"x": {"Name": "x"}}}},
        "b": {"Name": "b", "TypeName": "T", "Arguments": [{"Name": "f", "InputType": "F", "Error": "f note"}]}}}},
      "mutation": {"Operation": "mutation", "Error": "m note"}},
    "Types": {"T": {"Name": "T", "SelectionSet": {"Fields": {"c": {"Name": "c", "Error": "c note"}, "d": {"Name": "d"}}}}},
    "Inputs": {"F": {"Name": "F", "Error": "F note", "SelectionSet": {"Fields": {"n": {"Name": "n", "Error": "n note"}}}},
               "G": {"Name": "G", "SelectionSet": {"Fields": {"n": {"Name": "n", "Error": "n note"}}}}}})");
  ASSERT_NE(doc, nullptr);
  // Rule `a` goes together with its noted set, as do `c` and the mutation block. A note on an
  // argument does not remove its rule, so `b` stays with `f: F`. The query block also stays,
  // although it has a note itself.
  EXPECT_EQ(doc->String(), "query { b(f: F): T }\n\ntype T { d }\ninput F { n }\ninput G { n }");
  // With notes shown, the dropped rules return. Input blocks differ: the note on `F` stands for
  // the whole block and its field `n` prints without one, whereas `G` has no note and shows that
  // of `n`. In the query block both the block's note and the rule's are printed.
  EXPECT_EQ(doc->FullString(true),
            "query (* q note) {\n\ta (* a note) {\n\t\tx\n\t}\n\tb(\n\t\tf: F (* f note)\n\t): T\n}\n\n"
            "mutation (* m note)\n\n"
            "type T {\n\tc (* c note)\n\td\n}\n\n"
            "input F (* F note) {\n\tn\n}\n\n"
            "input G {\n\tn (* n note)\n}");
}

// Rules print by name even when a map read from JSON keys them otherwise.
TEST(CanonicalTextTest, RulesPrintByName) {
  // The keys run a, b while the names run z, y. Sorting by key would print "z y", so the expected
  // "y z" proves that the name decides both the order and the text.
  AccessDocumentPtr doc = FromJson(R"({"Types": {"T": {"Name": "T", "SelectionSet": {"Fields": {
      "a": {"Name": "z"}, "b": {"Name": "y"}}}}}})");
  EXPECT_EQ(doc->String(), "\ntype T { y z }");
}

}  // namespace
}  // namespace quorb::gql::access::access_parser
