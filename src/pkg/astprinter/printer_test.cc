#include "pkg/astprinter/printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/astparser/parser.h"
#include "testutil/small_stack.h"

namespace quorb::pkg::astprinter {
namespace {

ast::Document Parse(std::string_view text) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << text;
  return std::move(doc);
}

std::string PrintText(std::string_view text, std::initializer_list<Option> options = {}) {
  ast::Document doc = Parse(text);
  auto [out, err] = PrintString(&doc, nullptr, options);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

struct Case {
  std::string_view input;
  std::string_view plain;
  std::string_view spaced;
};

void CheckBothModes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(PrintText(c.input), c.plain) << c.input;
    EXPECT_EQ(PrintText(c.input, {WithSpace}), c.spaced) << c.input;
  }
}

TEST(PrinterTest, ExecutableDocuments) {
  CheckBothModes({
      {"{ a b }", "{a b}", "{ a b }"},
      {"query Q { a }", "query Q {a}", "query Q { a }"},
      {"query ($id: ID!) { a }", "query($id: ID!){a}", "query($id: ID!) { a }"},
      {"query Q($a: Int = 1, $b: [String]) { f(x: $a, y: $b) }", "query Q($a: Int = 1, $b: [String]){f(x: $a, y: $b)}",
       "query Q($a: Int = 1, $b: [String]) { f(x: $a, y: $b) }"},
      {"query Q($a: Int) @d { a }", "query Q($a: Int)@d {a}", "query Q($a: Int) @d { a }"},
      {"query Q($a: Int @d) { a }", "query Q($a: Int @d ){a}", "query Q($a: Int @d ) { a }"},
      {"query Q($a: Int @d, $b: Int) { a }", "query Q($a: Int @d, $b: Int){a}", "query Q($a: Int @d, $b: Int) { a }"},
      {"query @d { a }", "query@d {a}", "query@d { a }"},
      {"mutation { a }", "mutation{a}", "mutation{ a }"},
      {"subscription S @d { a }", "subscription S @d {a}", "subscription S @d { a }"},
      {"{ x: a(k: 1) { b } }", "{x: a(k: 1){b}}", "{ x: a(k: 1) { b } }"},
      {"{ a @skip(if: true) b }", "{a @skip(if: true) b}", "{ a @skip(if: true) b }"},
      {"{ f(a: 1) @d { b } }", "{f(a: 1)@d {b}}", "{ f(a: 1) @d { b } }"},
      {"{ f(a: 1) @d b }", "{f(a: 1)@d b}", "{ f(a: 1)@d b }"},
      {"{ a @d { b } c }", "{a @d {b}c}", "{ a @d { b }c }"},
      {"{ ... on T { a } ... { b } }", "{... on T {a} ...{b}}", "{ ... on T { a } ...{ b } }"},
      {"{ ... @d { a } }", "{... @d{a}}", "{ ... @d{ a } }"},
      {"{ ... @d { a } b }", "{... @d {a} b}", "{ ... @d { a } b }"},
      {"fragment F on T { a } query Q { ...F }", "fragment F on T {a} query Q {...F}",
       "fragment F on T { a } query Q { ...F }"},
      {"{ a(o: {x: [1, -2.5, \"s\", $v, E, null, false]}) }", "{a(o: {x: [1,-2.5,\"s\",$v,E,null,false]})}",
       "{ a(o: {x: [1,-2.5,\"s\",$v,E,null,false]}) }"},
      {"{ a(l: [-1, 0, -0, 23, [-4, [5]], -6, \"7\"]) }", "{a(l: [-1,0,-0,23,[-4,[5]],-6,\"7\"])}",
       "{ a(l: [-1,0,-0,23,[-4,[5]],-6,\"7\"]) }"},
  });
}

// Directives on fragment spreads and fragment definitions are printed, so
// that @include and @skip on them survive printing.
TEST(PrinterTest, DirectivesOnFragmentSpreadsAndDefinitions) {
  CheckBothModes({
      {"{ ...F @include(if: $x) b }", "{...F @include(if: $x) b}", "{ ...F @include(if: $x) b }"},
      {"{ ...F @a @b(c: 1) }", "{...F @a @b(c: 1)}", "{ ...F @a @b(c: 1) }"},
      {"fragment F on T @d @e(x: 1) { a }", "fragment F on T @d @e(x: 1) {a}", "fragment F on T @d @e(x: 1) { a }"},
  });
}

TEST(PrinterTest, TypeSystemDocuments) {
  CheckBothModes({
      {"type Query { a(x: Int, y: Int = 1): String b: [Int!]! }", "type Query {a(x: Int, y: Int = 1): String b: [Int!]!}",
       "type Query { a(x: Int, y: Int = 1): String b: [Int!]! }"},
      {"type T implements A & B @d { id: ID! }", "type T implements A & B @d {id: ID!}",
       "type T implements A & B @d { id: ID! }"},
      {"type T { a(x: Int): Int @d @e }", "type T {a(x: Int): Int @d @e}", "type T { a(x: Int): Int @d @e }"},
      {"extend type T { x: Int }", "extend type T {x: Int}", "extend type T { x: Int }"},
      {"interface I { a: Int }", "interface I {a: Int}", "interface I { a: Int }"},
      {"scalar Date @a @b", "scalar Date @a @b", "scalar Date @a @b"},
      {"enum E { A B @x C }", "enum E {A B @x C}", "enum E {A B @x C }"},
      {"input I { a: Int = 1 @d b: [String] }", "input I {a: Int = 1 @d b: [String]}",
       "input I {a: Int = 1 @d b: [String]}"},
      {"schema @d { query: Q mutation: M }", "schema @d {query: Q mutation: M}", "schema @d { query: Q mutation: M }"},
      {"extend schema { subscription: S }", "extend schema {subscription: S}", "extend schema { subscription: S }"},
      {"scalar A scalar B", "scalar A scalar B", "scalar A scalar B"},
      {"union U @d = A | B", "union U @d = A | B", "union U @d = A | B"},
      {"directive @d(a: Int b: Int) on FIELD | QUERY", "directive @d(a: Int b: Int) on QUERY | FIELD",
       "directive @d(a: Int b: Int) on QUERY | FIELD"},
      {"type T type U { a: Int }", "type T  type U {a: Int}", "type T  type U { a: Int }"},
      {"type T scalar S", "type T  scalar S", "type T  scalar S"},
      {"enum E union U", "enum E union U", "enum E union U"},
      {"extend scalar S @d extend union U = A extend enum E { X } extend input I @d { a: Int }",
       "extend scalar S @d extend union U = A extend enum E {X} extend input I @d {a: Int}",
       "extend scalar S @d extend union U = A extend enum E {X } extend input I @d {a: Int}"},
      {"schema {}", "schema {}", "schema {}"},
  });
}

// `repeatable` and the interfaces of interfaces and of type extensions are
// printed where the schema language puts them.
TEST(PrinterTest, RepeatableAndImplementedInterfaces) {
  CheckBothModes({
      {"directive @d(a: Int) repeatable on FIELD", "directive @d(a: Int) repeatable on FIELD",
       "directive @d(a: Int) repeatable on FIELD"},
      {"interface I implements A & B { a: Int }", "interface I implements A & B {a: Int}",
       "interface I implements A & B { a: Int }"},
      {"extend type T implements A @d { a: Int }", "extend type T implements A @d {a: Int}",
       "extend type T implements A @d { a: Int }"},
      {"extend interface I implements A { a: Int }", "extend interface I implements A {a: Int}",
       "extend interface I implements A { a: Int }"},
  });
}

TEST(PrinterTest, Descriptions) {
  const std::string_view schema =
      "\"T doc\" type T { \"f doc\" f(\"x doc\" x: Int): Int } "
      "\"\"\"I doc\"\"\" input I { a: Int } enum E { \"v doc\" V }";
  EXPECT_EQ(PrintText(schema, {WithSkipDescription}), "type T {f(x: Int): Int} input I {a: Int} enum E {V}");
  EXPECT_EQ(PrintText(schema),
            "\"T doc\"\ntype T {\"f doc\"\nf(\"x doc\"\nx: Int): Int} \"\"\"\nI doc\n\"\"\"input I {a: Int} "
            "enum E {\"v doc\"\nV}");
}

TEST(PrinterTest, MultiLine) {
  EXPECT_EQ(PrintText("query Q { a b { c } }", {WithIndent("  ")}),
            "query Q {\n    a\n    b {\n        c\n    }\n}");
  EXPECT_EQ(PrintText("type T { a: Int b: Int } enum E { X }", {WithIndent("  ")}),
            "type T {\n    a: Int\n    b: Int\n}\n\nenum E {\n    X\n}");
  EXPECT_EQ(PrintText("{ a @d { b } c } { d }", {WithIndent("  ")}), "{\n    a @d {\n        b\n    }    c\n}\n\n{\n    d\n}");
  EXPECT_EQ(PrintText("input I { a: Int b: Int } directive @d(x: Int) on FIELD", {WithIndent(" ")}),
            "input I {\n  a: Int\n  b: Int\n}\n\ndirective @d(\n  x: Int\n) on FIELD");
}

TEST(PrinterTest, RootNodesAndOptions) {
  ast::Document doc = Parse("{ a } { b } { c }");
  doc.RootNodes[2].Kind = ast::NodeKindUnknown;  // a removed definition
  EXPECT_EQ(PrintString(&doc, nullptr).first, "{a} {b}");
  doc.RootNodes[0].Kind = ast::NodeKindUnknown;
  EXPECT_EQ(PrintString(&doc, nullptr, {WithSpace, WithSpace}).first, "{ b }");
  // A selection set without selections, in both modes.
  doc.EmptySelectionSet(doc.OperationDefinitions[1].SelectionSet);
  EXPECT_EQ(PrintString(&doc, nullptr).first, "{}");
  EXPECT_EQ(PrintString(&doc, nullptr, {WithSpace}).first, "{}");
  EXPECT_EQ(PrintString(&doc, nullptr).second.Text(), kErrEmptySelectionSet);
  const auto [text, err] = PrintString(nullptr, nullptr);
  EXPECT_EQ(text, "");
  EXPECT_EQ(err.Text(), "document must not be nil");
}

enum class Mode { kPlain, kSpace, kIndent };

std::pair<std::string, Error> PrintIn(Mode mode, const ast::Document& doc) {
  switch (mode) {
    case Mode::kPlain:
      return PrintString(&doc, nullptr);
    case Mode::kSpace:
      return PrintString(&doc, nullptr, {WithSpace});
    case Mode::kIndent:
      break;
  }
  return PrintString(&doc, nullptr, {WithIndent("  ")});
}

// The document prints in the mode to a text that parses back to a document
// that prints the same; that text.
std::string ExpectReadsBack(const ast::Document& doc, Mode mode) {
  const std::string printed = PrintIn(mode, doc).first;
  auto [again, report] = astparser::ParseGraphqlDocumentString(printed);
  EXPECT_FALSE(report.HasErrors()) << printed << ": " << report.Error();
  EXPECT_EQ(again.RootNodes.size(), doc.RootNodes.size()) << printed;
  EXPECT_EQ(PrintIn(mode, again).first, printed);
  return printed;
}

// GraphQL has no text for a selection set that selects nothing. Rewrites
// can leave one; its print says so and no writer gets the text.
TEST(PrinterTest, EmptySelectionSetsAreReported) {
  struct Case {
    std::string_view input;
    std::function<void(ast::Document&)> empty;
    std::string_view printed;
  };
  const std::vector<Case> cases = {
      {"{ a { b } c }", [](ast::Document& d) { d.EmptySelectionSet(d.Fields[1].SelectionSet); }, "{a {} c}"},
      {"query Q { a }", [](ast::Document& d) { d.OperationDefinitions[0].HasSelections = false; }, "query Q {}"},
      {"{ a }", [](ast::Document& d) { d.OperationDefinitions[0].HasSelections = false; }, "{}"},
      {"fragment F on T { a } { ...F }", [](ast::Document& d) { d.FragmentDefinitions[0].HasSelections = false; },
       "fragment F on T {} {...F}"},
      {"{ ... on T { a } }", [](ast::Document& d) { d.EmptySelectionSet(d.InlineFragments[0].SelectionSet); },
       "{... on T {}}"},
  };
  for (const Case& c : cases) {
    ast::Document doc = Parse(c.input);
    c.empty(doc);
    const auto [text, err] = PrintString(&doc, nullptr);
    EXPECT_EQ(text, c.printed) << c.input;
    EXPECT_EQ(err.Text(), kErrEmptySelectionSet) << c.input;
    std::string written;
    ast::StringWriter writer(written);
    EXPECT_EQ(Print(&doc, nullptr, writer).Text(), kErrEmptySelectionSet) << c.input;
    EXPECT_EQ(written, "") << c.input;
  }
}

// A type, interface, enum or input object without members prints without
// braces; a query in short form after it takes the keyword, so that its
// selection set does not read back as their body.
TEST(PrinterTest, ShortQueryAfterDefinitionWithoutBraces) {
  CheckBothModes({
      {"type T {} { a }", "type T  query{a}", "type T  query{ a }"},
      {"type T implements I @d {} { a }", "type T implements I @d  query{a}", "type T implements I @d  query{ a }"},
      {"interface I implements J {} { a }", "interface I implements J  query{a}", "interface I implements J  query{ a }"},
      {"enum E {} { a }", "enum E query{a}", "enum E query{ a }"},
      {"input I {} { a }", "input I  query{a}", "input I  query{ a }"},
      {"extend type T @d {} extend enum E {} { a } { b }", "extend type T @d  extend enum E query{a} {b}",
       "extend type T @d  extend enum E query{ a } { b }"},
      {"type T { f: Int } { a }", "type T {f: Int} {a}", "type T { f: Int } { a }"},
      {"scalar S union U = A { a }", "scalar S union U = A {a}", "scalar S union U = A { a }"},
      {"schema {} { a }", "schema {} {a}", "schema {} { a }"},
  });
  for (const std::string_view text : {"type T {} { a }", "enum E {} { a } { b }", "interface I implements J {} { a }"}) {
    const ast::Document doc = Parse(text);
    for (const Mode mode : {Mode::kPlain, Mode::kSpace, Mode::kIndent}) ExpectReadsBack(doc, mode);
  }
}

// Strings keep their bytes: a NUL byte is content, and a single-line string
// that a line break ended prints closed.
TEST(PrinterTest, StringsReadBackAsTheyWere) {
  CheckBothModes({
      {std::string_view("{ f(a: \"x\0y\", b: \"\"\"\0 z\"\"\") }", 29),
       std::string_view("{f(a: \"x\0y\", b: \"\"\"\0 z\"\"\")}", 27),
       std::string_view("{ f(a: \"x\0y\", b: \"\"\"\0 z\"\"\") }", 29)},
      {"{ f(a: \"abc\n) }", "{f(a: \"abc\")}", "{ f(a: \"abc\") }"},
      {"{ f(a: \"a\\\nb\\\\\n) }", "{f(a: \"a\\\nb\\\\\")}", "{ f(a: \"a\\\nb\\\\\") }"},
  });
}

// A block string value prints as it stood, quotes and the blanks around its
// content included, since its value depends on them (the indentation of a
// first line of its own, blanks after the opening quotes, a backslash or
// quote before the closing ones); so it reads back as the same value.
// tests/conformance/printer_roundtrip.js compares the values with
// graphql-js on testdata/roundtrip/block_string_values.graphql.
TEST(PrinterTest, BlockStringValuesKeepTheirValue) {
  CheckBothModes({
      {"{ f(a: \"\"\"\n    x\n      y\n  \"\"\") }", "{f(a: \"\"\"\n    x\n      y\n  \"\"\")}",
       "{ f(a: \"\"\"\n    x\n      y\n  \"\"\") }"},
      {"query ($v: String = \"\"\"  a\n b  \"\"\") { f(a: [{k: \"\"\"say \"hi\"\n\"\"\"}]) }",
       "query($v: String = \"\"\"  a\n b  \"\"\"){f(a: [{k: \"\"\"say \"hi\"\n\"\"\"}])}",
       "query($v: String = \"\"\"  a\n b  \"\"\") { f(a: [{k: \"\"\"say \"hi\"\n\"\"\"}]) }"},
      {"{ f(a: \"\"\"a \\\"\"\" b\\\n\t\"\"\") @d(x: \"\"\"\"\"\") }", "{f(a: \"\"\"a \\\"\"\" b\\\n\t\"\"\")@d(x: \"\"\"\"\"\")}",
       "{ f(a: \"\"\"a \\\"\"\" b\\\n\t\"\"\")@d(x: \"\"\"\"\"\") }"},
  });
  // Read back, each value is the same content again.
  const ast::Document doc = Parse("{ f(a: \"\"\"\n   one\n     two\n \"\"\", b: \"\"\" x\\\n\"\"\") }");
  auto [text, err] = PrintString(&doc, nullptr);
  ASSERT_FALSE(err) << err.Text();
  const ast::Document again = Parse(text);
  ASSERT_EQ(again.StringValues.size(), 2u);
  EXPECT_EQ(again.StringValueContentBytes(0), "one\n     two");
  EXPECT_EQ(again.StringValueContentBytes(1), "x\\");
}

// A block description prints as its value: its lines without their common
// indentation (the first line, after the opening quotes, keeps its own), at
// the printer's indentation, which reading takes off again.
TEST(PrinterTest, BlockDescriptionsKeepTheirValue) {
  const std::vector<Case> cases = {
      {"\"\"\"\n    a\n      b\n    \"\"\" scalar S", "\"\"\"\na\n  b\n\"\"\"\nscalar S", ""},
      {"\"\"\"a\n      b\n    c\"\"\" scalar S", "\"\"\"\na\n  b\nc\n\"\"\"\nscalar S", ""},
      {"\"\"\"  a\n  b\"\"\" scalar S", "\"\"\"  a\nb\n\"\"\"\nscalar S", ""},
      {"\"\"\"  a\"\"\" scalar S", "\"\"\"  a\n\"\"\"\nscalar S", ""},
      {"\"\"\"\n      a\n    b\"\"\" scalar S", "\"\"\"\n  a\nb\n\"\"\"\nscalar S", ""},
      {"type T {\n  \"\"\"\n  one\n    two\n  \"\"\"\n  f: Int }",
       "type T {\n    \"\"\"\n    one\n      two\n    \"\"\"\n    f: Int\n}", ""},
      {"type T { \"a\\\n  b\" f: Int }", "type T {\n    \"a\\\n  b\"\n    f: Int\n}", ""},
      // The blanks after the last line's text are part of the value.
      {"\"\"\"a  \"\"\" scalar S", "\"\"\"\na  \n\"\"\"\nscalar S", ""},
      {"\"\"\"\n  a\n    b \t\n  \"\"\" scalar S", "\"\"\"\na\n  b \t\n\"\"\"\nscalar S", ""},
      {"\"\"\"  a\\  \"\"\" scalar S", "\"\"\"  a\\  \n\"\"\"\nscalar S", ""},
      {"type T {\n  \"\"\"\n  one\n    two  \n  \"\"\"\n  f: Int }",
       "type T {\n    \"\"\"\n    one\n      two  \n    \"\"\"\n    f: Int\n}", ""},
  };
  for (const Case& c : cases) {
    const ast::Document doc = Parse(c.input);
    EXPECT_EQ(ExpectReadsBack(doc, c.input.starts_with("type") ? Mode::kIndent : Mode::kPlain), c.plain) << c.input;
  }
}

// A set can hold the same selection twice (a fragment inlined for two
// spreads of it puts its selections in twice); the separator after such a
// selection follows its first occurrence, as the document's neighbour
// operations answer.
TEST(PrinterTest, RepeatedSelectionsFollowTheirFirstOccurrence) {
  ast::Document doc = Parse("{ ... on T { a } ...F b }");
  const int32_t set = doc.OperationDefinitions[0].SelectionSet;
  const std::span<const int32_t> refs = doc.Refs.View(doc.SelectionSets[set].SelectionRefs);
  const int32_t inline_fragment = refs[0];
  const int32_t spread = refs[1];
  doc.RemoveFromSelectionSet(set, 2);  // b
  doc.Refs.Append(doc.SelectionSets[set].SelectionRefs, inline_fragment);
  doc.Refs.Append(doc.SelectionSets[set].SelectionRefs, spread);
  EXPECT_EQ(PrintString(&doc, nullptr).first, "{... on T {a} ...F ... on T {a} ...F }");
  EXPECT_EQ(PrintString(&doc, nullptr, {WithSpace}).first, "{ ... on T { a } ...F ... on T { a } ...F  }");
}

// Fields `a`, each selecting the next, in `levels` nested selection sets
// (deeper than the parser reads: rewrites need not keep its bound).
ast::Document NestedFields(int levels) {
  ast::Document doc = Parse("{ a }");
  int32_t field = 0;
  for (int level = 2; level <= levels; ++level) {
    const int32_t set = doc.AddSelectionSet().Ref;
    ast::Field next;
    next.Name = doc.Fields[field].Name;
    const int32_t next_ref = doc.AddField(next).Ref;
    doc.AddSelection(set, ast::Selection{ast::SelectionKindField, next_ref});
    doc.Fields[field].HasSelections = true;
    doc.Fields[field].SelectionSet = set;
    field = next_ref;
  }
  return doc;
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The printer recurses once per level of selection sets and stops where
// the walkers stop (512 levels as they count: the operation, then each set
// and each field), with their error and the text up to there; a document
// that selects its own enclosing set stops the same way. Printed on a
// thread with a host's stack, in every mode.
TEST(PrinterTest, NestingIsBounded) {
  const ast::Document at_bound = NestedFields(256);
  const ast::Document too_deep = NestedFields(257);
  ast::Document cycle = Parse("query Q { a { b } c }");
  const int32_t root_set = cycle.OperationDefinitions[0].SelectionSet;
  const int32_t field_a = cycle.Selections[cycle.Refs.View(cycle.SelectionSets[root_set].SelectionRefs)[0]].Ref;
  cycle.Fields[field_a].SelectionSet = root_set;  // a selects { a c }
  const std::string deep_error = "nesting deeper than 512 levels";

  struct Outcome {
    std::string text;
    std::string error;
    std::string written;
  };
  std::vector<Outcome> outcomes;
  const bool ran = testutil::RunOnStack(testutil::HostStackSize(), [&] {
    for (const ast::Document* doc : std::vector<const ast::Document*>{&at_bound, &too_deep, &cycle}) {
      for (const bool multiline : {false, true}) {
        Outcome outcome;
        auto [text, err] = multiline ? PrintString(doc, nullptr, {WithIndent("  ")}) : PrintString(doc, nullptr);
        outcome.text = std::move(text);
        outcome.error = err ? err.Text() : "";
        ast::StringWriter writer(outcome.written);
        (void)Print(doc, nullptr, writer);
        outcomes.push_back(std::move(outcome));
      }
    }
  });
  ASSERT_TRUE(ran);
  ASSERT_EQ(outcomes.size(), 6u);
  // At the bound: the whole document.
  EXPECT_EQ(outcomes[0].text, "{" + Repeat("a {", 255) + "a" + Repeat("}", 256));
  EXPECT_EQ(outcomes[0].error, "");
  EXPECT_EQ(outcomes[0].written, outcomes[0].text);
  std::string indented = "{\n";
  for (int level = 1; level <= 256; ++level) indented += Repeat("    ", level) + (level < 256 ? "a {\n" : "a");
  for (int level = 256; level >= 1; --level) indented += "\n" + Repeat("    ", level - 1) + "}";
  EXPECT_EQ(outcomes[1].text, indented);
  EXPECT_EQ(outcomes[1].error, "");
  // One level deeper: stopped before the 257th set.
  EXPECT_EQ(outcomes[2].text, "{" + Repeat("a {", 255) + "a ");
  for (size_t i = 2; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].error, deep_error) << i;
    EXPECT_EQ(outcomes[i].written, "") << i;
  }
  EXPECT_EQ(outcomes[4].text, "query Q {" + Repeat("a {", 255) + "a ");
}

// The text reaches the writer in one write; its error is the print's.
TEST(PrinterTest, WriterGetsTheTextInOneWriteAndItsErrorIsReturned) {
  struct FailingWriter : ast::Writer {
    int writes = 0;
    int fail_at = 0;
    std::string out;
    Error Write(std::string_view bytes) override {
      if (++writes >= fail_at) return libs::pkgerrors::New("disk full");
      out.append(bytes);
      return Error();
    }
  };
  ast::Document doc = Parse("query Q($a: Int = 1) { f(x: 2) { b } }");
  {
    FailingWriter w;
    w.fail_at = 1;
    EXPECT_EQ(Print(&doc, nullptr, w).Text(), "disk full");
    EXPECT_EQ(w.out, "");
  }
  {
    FailingWriter w;
    w.fail_at = 2;
    EXPECT_FALSE(Print(&doc, nullptr, w));
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.out, "query Q($a: Int = 1){f(x: 2){b}}");
  }
  // A reused printer starts from a clear error.
  Printer printer;
  FailingWriter w;
  w.fail_at = 1;
  EXPECT_TRUE(printer.Print(&doc, nullptr, w));
  std::string text;
  ast::StringWriter ok(text);
  EXPECT_FALSE(printer.Print(&doc, nullptr, ok));
  EXPECT_EQ(text, "query Q($a: Int = 1){f(x: 2){b}}");
}

}  // namespace
}  // namespace quorb::pkg::astprinter
