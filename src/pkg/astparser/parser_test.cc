#include "pkg/astparser/parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::pkg::astparser {
namespace {

using ast::Document;
using operationreport::Report;

// "message @line:column" of the first external error, or "" without errors.
std::string FirstError(const Report& report) {
  if (report.ExternalErrors.empty()) return "";
  const auto& e = report.ExternalErrors[0];
  std::string out = e.Message;
  for (const auto& l : e.Locations) out += " @" + std::to_string(l.Line) + ":" + std::to_string(l.Column);
  return out;
}

std::string ParseError(std::string_view text) {
  auto [doc, report] = ParseGraphqlDocumentString(text);
  return FirstError(report);
}

constexpr std::string_view kTopLevelWords =
    "[ENUM TYPE UNION QUERY INPUT EXTEND SCHEMA SCALAR FRAGMENT INTERFACE DIRECTIVE]";

TEST(ParserTest, AcceptedDocuments) {
  const std::vector<std::string> texts = {
      "",
      " ,\n# only a comment\n  ",
      "{ a }",
      "{ a } { b }",
      "query { a }",
      "query Q($a: Int = 1, $b: [String!]! @d) @op { a }",
      "mutation M { m(input: {a: [1, 2.5, -3, -4.5e-1, \"s\", \"\"\"b\"\"\", true, false, null, ENUM, $v]}) }",
      "subscription S { s }",
      "{ alias: name(a: 1, b: \"x\") @skip(if: $v) { sub } }",
      "{ ...F ... on T { a } ... @include(if: true) { b } ... @skip(if: false) }",
      "fragment F on T @d { a }",
      "fragment on on T { a }",
      "{ query type(on: query) fragment-name }",
      "{ f(a: 1e-5, b: 1E+5, c: -1.5e-3) }",
      "query A { a } type T { f: Int }",
      "\"doc\" type T implements A & B & C @d { \"f\" f(\"a\" a: Int = 1 @d): [Int!]! @d }",
      "type T implements & A & B",
      "type T implements A B",
      "type T",
      "interface I implements J { f: Int }",
      "union U = | A | B",
      "union U @d = A | B",
      "enum E { A @deprecated B \"doc\" C true null }",
      "input I { a: Int = 5, b: [String!]! }",
      "scalar S @d",
      "directive @d(a: Int = 1) repeatable on FIELD | QUERY",
      "directive @d on | FIELD_DEFINITION | INPUT_FIELD_DEFINITION",
      "schema @d { query: Q mutation: M subscription: S }",
      "extend type T @key(fields: \"id\")",
      "extend schema { query: Q }",
      "extend union U = V",
      "extend scalar S @d extend enum E { X } extend input I { a: Int } extend interface I { f: Int }",
      "\"\"\"block\ndoc\"\"\" extend type T { f: Int }",
      std::string("{ a }\0", 6).substr(0, 5),
      // A NUL byte inside a string or a comment is content.
      std::string("{ f(a: \"x\0y\", b: \"\"\"\0\"\"\") }", 27),
      std::string("#a\0#b\n{ a # c\0 }\n }", 19),
      // A single-line string may end at a line break.
      "{ f(a: \"abc\n) }",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(ParseError(text), "") << "input: " << text;
  }
}

TEST(ParserTest, RejectedDocuments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Definition loop.
      {"}", "unexpected token - got: RBRACE want one of: [EOF LBRACE COMMENT STRING BLOCKSTRING IDENT] @1:1"},
      {"\n  foo { a }", "unexpected literal - got: UNDEFINED want one of: " + std::string(kTopLevelWords) + " @2:3"},
      {"on { a }", "unexpected literal - got: ON want one of: " + std::string(kTopLevelWords) + " @1:1"},
      {"{ a", "unexpected token - got: EOF want one of: [RBRACE IDENT SPREAD] @0:0"},
      {"{ a } }", "unexpected token - got: RBRACE want one of: [EOF LBRACE COMMENT STRING BLOCKSTRING IDENT] @1:7"},
      {"{ a } ]", "unexpected token - got: RBRACK want one of: [EOF LBRACE COMMENT STRING BLOCKSTRING IDENT] @1:7"},
      // A second error is never reported.
      {"{ a ] } }", "unexpected token - got: RBRACK want one of: [RBRACE IDENT SPREAD] @1:5"},
      // Executable definitions.
      {"query Q", "unexpected token - got: EOF want one of: [LBRACE] @0:0"},
      // A selection set selects something.
      {"query Q { }", "unexpected token - got: RBRACE want one of: [IDENT SPREAD] @1:11"},
      {"{}", "unexpected token - got: RBRACE want one of: [IDENT SPREAD] @1:2"},
      {"{ a {\n} }", "unexpected token - got: RBRACE want one of: [IDENT SPREAD] @2:1"},
      {"{ ... on T { } }", "unexpected token - got: RBRACE want one of: [IDENT SPREAD] @1:14"},
      {"fragment F on T @d {}", "unexpected token - got: RBRACE want one of: [IDENT SPREAD] @1:21"},
      // No string runs to the end of the input.
      {"{ f(a: \"abc", "unterminated string @1:12"},
      {"{ f(a: \"abc\\\n", "unterminated string @2:1"},
      {"{ f(a: \"\"\"abc\"\"  \n", "unterminated string @2:1"},
      {std::string("{ f(a: \"x\0) }", 14), "unterminated string @1:15"},
      {"\"doc", "unterminated string @1:5"},
      {"type T { \"\"\"doc\\\"\"\" ", "unterminated string @1:21"},
      {"query Q($a Int) { a }", "unexpected token - got: IDENT want one of: [COLON] @1:12"},
      {"query Q($a: Int { a }", "unexpected token - got: LBRACE want one of: [RPAREN DOLLAR] @1:17"},
      {"query Q($a: Int!!) { a }", "unexpected token - got: BANG want one of: [] @1:17"},
      {"query Q($a: ) { a }", "unexpected token - got: RPAREN want one of: [IDENT LBRACK] @1:13"},
      {"{ ...on }", "unexpected token - got: RBRACE want one of: [IDENT] @1:9"},
      {"{ ... 5 }", "unexpected token - got: INTEGER want one of: [IDENT] @1:7"},
      {"{ f(a: - 5) }", "unexpected token - got: INTEGER want one of: [] @1:10"},
      {"{ f(a: -x) }", "unexpected token - got: IDENT want one of: [INTEGER FLOAT] @1:9"},
      {"{ f(a: $ v) }", "unexpected token - got: RPAREN want one of: [IDENT] @1:11"},
      {"{ f(a: $1) }", "unexpected token - got: INTEGER want one of: [IDENT] @1:9"},
      {"{ f(a: [1, 2) }", "unexpected token - got: RPAREN want one of: [] @1:13"},
      {"{ f(a: {x 1}) }", "unexpected token - got: INTEGER want one of: [COLON] @1:11"},
      {"{ f(a: {1: 1}) }", "unexpected token - got: INTEGER want one of: [IDENT RBRACE] @1:9"},
      {"{ f(a: 1 }", "unexpected token - got: RBRACE want one of: [RPAREN] @1:10"},
      {"{ f(a: 1.5-2 .) }", "unexpected token - got: DOT want one of: [RPAREN] @1:14"},
      {"{ f @ }", "unexpected token - got: RBRACE want one of: [IDENT] @1:7"},
      {"{ a: }", "unexpected token - got: RBRACE want one of: [IDENT] @1:6"},
      {"fragment F { a }", "unexpected token - got: LBRACE want one of: [IDENT] @1:12"},
      {"fragment F at T { a }", "unexpected literal - got: UNDEFINED want one of: [ON] @1:12"},
      {"\xEF\xBB\xBF{ a }", "unexpected literal - got: UNDEFINED want one of: " + std::string(kTopLevelWords) + " @1:1"},
      // Type-system definitions.
      {"\"doc\" query { a }",
       "unexpected literal - got: QUERY want one of: [TYPE INPUT SCALAR INTERFACE UNION ENUM DIRECTIVE] @1:7"},
      {"\"doc\" { a }", "unexpected token - got: LBRACE want one of: [IDENT] @1:7"},
      {"schema { foo: Q }", "unexpected token - got: IDENT want one of: [] @1:10"},
      {"schema { query: Q", "unexpected token - got: EOF want one of: [] @0:0"},
      {"type T implements A && B", "unexpected token - got: AND want one of: [] @1:22"},
      {"type T implements A & { f: Int }", "unexpected token - got: LBRACE want one of: [] @1:23"},
      {"type T { f Int }", "unexpected token - got: IDENT want one of: [COLON] @1:12"},
      {"type T { f: Int = 1 }", "unexpected token - got: EQUALS want one of: [] @1:17"},
      {"type T { \"doc\" \"x\": Int }", "unexpected token - got: STRING want one of: [IDENT] @1:16"},
      {"input I { \"doc\" \"x\": Int }", "unexpected token - got: STRING want one of: [IDENT] @1:17"},
      {"type T { f(a Int): Int }", "unexpected token - got: IDENT want one of: [COLON] @1:14"},
      {"union U = A | | B", "unexpected token - got: PIPE want one of: [] @1:15"},
      {"union U =", "unexpected token - got: EOF want one of: [] @0:0"},
      {"enum E { 1 }", "unexpected token - got: INTEGER want one of: [] @1:10"},
      {"directive @d on FOO", "invalid directive location: FOO @1:17"},
      {"directive @d on\ntype T { f: Int }", "invalid directive location: type @2:1"},
      {"directive @d on FIELD | | QUERY", "unexpected token - got: PIPE want one of: [] @1:25"},
      {"directive d on FIELD", "unexpected token - got: IDENT want one of: [AT] @1:11"},
      {"directive @d FIELD", "unexpected literal - got: UNDEFINED want one of: [ON] @1:14"},
      {"extend directive @d on FIELD",
       "unexpected literal - got: DIRECTIVE want one of: [SCHEMA TYPE INTERFACE SCALAR UNION ENUM INPUT EXTEND] @1:8"},
      {"extend { a }", "unexpected token - got: LBRACE want one of: [IDENT] @1:8"},
      {"extend schema @d", "unexpected token - got: EOF want one of: [LBRACE] @0:0"},
      // A NUL byte outside strings and comments is refused wherever it stands.
      {std::string("{ a }\0{ b }", 11), "unexpected NUL byte @1:6"},
      {std::string("{ a(x: \0) }", 11), "unexpected NUL byte @1:8"},
      {std::string("type T\0", 7), "unexpected NUL byte @1:7"},
      {std::string("# c\0\n\0", 6), "unexpected NUL byte @2:1"},
      // A comment runs to the end of its line, past a NUL byte.
      {std::string("{ a } # c\0 {\n}", 14),
       "unexpected token - got: RBRACE want one of: [EOF LBRACE COMMENT STRING BLOCKSTRING IDENT] @2:1"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseError(text), want) << "input: " << text;
  }
}

TEST(ParserTest, InputTooLongForOffsetsIsRefused) {
  // Only the length is looked at before the input refuses the text.
  const char byte = '{';
  auto [doc, report] = ParseGraphqlDocumentBytes(std::string_view(&byte, ast::kMaxInputLength + 1));
  ASSERT_EQ(report.ExternalErrors.size(), 1u);
  EXPECT_EQ(report.ExternalErrors[0].Message, "input of 4294967296 bytes exceeds the document limit of 4294967295 bytes");
  EXPECT_TRUE(report.ExternalErrors[0].Locations.empty());
  EXPECT_TRUE(doc.RootNodes.empty());
}

TEST(ParserTest, OnlyFirstErrorAndNothingOverAnEarlierError) {
  auto [doc, report] = ParseGraphqlDocumentString("{ a ] } foo }");
  EXPECT_EQ(report.ExternalErrors.size(), 1u);

  Document doc2;
  ASSERT_FALSE(doc2.Input.ResetInputString("foo { a }"));
  Report prior;
  prior.AddExternalError(operationreport::ExternalError{"earlier", {}, {}});
  Parser parser;
  parser.Parse(doc2, prior);
  ASSERT_EQ(prior.ExternalErrors.size(), 1u);
  EXPECT_EQ(prior.ExternalErrors[0].Message, "earlier");
}

TEST(ParserTest, InternalErrorRecordsWhenEnabled) {
  Document doc;
  ASSERT_FALSE(doc.Input.ResetInputString("{ a ]"));
  Report report;
  Parser parser;
  parser.reportInternalErrors = true;
  parser.Parse(doc, report);
  ASSERT_EQ(report.InternalErrors.size(), 1u);
  const std::string text = report.InternalErrors[0].Text();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "unexpected token - keyword: 'RBRACK' literal: ']' - expected: '[RBRACE IDENT SPREAD]' "
                        "position: '1:5-1:6'\n\t\t"));
  const auto* rec = report.InternalErrors[0].As<ErrUnexpectedToken>();
  ASSERT_NE(rec, nullptr);
  EXPECT_GE(rec->origins.size(), 1u);
  EXPECT_LE(rec->origins.size(), 3u);
}

TEST(ParserTest, OperationShapes) {
  auto [doc, report] = ParseGraphqlDocumentString(
      "{ alias: name(a: 1, b: \"x\") @skip(if: $v) { sub } } query Q { b } query ($id: ID! = 1 @d) { a }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  ASSERT_EQ(doc.RootNodes.size(), 3u);
  const auto& short_form = doc.OperationDefinitions[0];
  EXPECT_EQ(short_form.OperationType, ast::OperationTypeQuery);
  EXPECT_TRUE(short_form.HasSelections);
  const auto selections = doc.Refs.View(doc.SelectionSets[short_form.SelectionSet].SelectionRefs);
  ASSERT_EQ(selections.size(), 1u);
  const ast::Field& field = doc.Fields[doc.Selections[selections[0]].Ref];
  EXPECT_TRUE(field.Alias.IsDefined);
  EXPECT_EQ(doc.Input.ByteSlice(field.Alias.Name), "alias");
  EXPECT_EQ(doc.Input.ByteSlice(field.Name), "name");
  EXPECT_EQ(field.Start, 2u);
  EXPECT_EQ(doc.Refs.View(doc.FieldArgumentRefs(field)).size(), 2u);
  EXPECT_EQ(doc.Refs.View(doc.FieldDirectiveRefs(field)).size(), 1u);
  EXPECT_TRUE(field.HasSelections);

  const auto& named = doc.OperationDefinitions[1];
  EXPECT_EQ(doc.Input.ByteSlice(named.Name), "Q");
  EXPECT_TRUE(named.HasSelections);
  EXPECT_EQ(doc.SelectionSets.size(), 4u);

  const auto& with_vars = doc.OperationDefinitions[2];
  ASSERT_TRUE(with_vars.HasVariableDefinitions);
  const ast::VariableDefinition& var = doc.VariableDefinitions[doc.Refs.At(with_vars.VariableDefinitions.Refs, 0)];
  EXPECT_EQ(doc.VariableValueNameBytes(var.VariableValue.Ref), "id");
  EXPECT_EQ(doc.Types[var.Type].TypeKind, ast::TypeKindNonNull);
  EXPECT_EQ(doc.ResolveTypeNameBytes(var.Type), "ID");
  EXPECT_TRUE(var.DefaultValue.IsDefined);
  EXPECT_TRUE(var.HasDirectives);
}

TEST(ParserTest, Values) {
  auto parsed = ParseGraphqlDocumentString(
      "{ f(a: [1, [2]], b: {x: null, y: ENUM_V}, c: -5, d: true, e: query, g: \"  s  \", h: 1e-5, i: -2.5) }");
  const Document& doc = parsed.first;
  ASSERT_FALSE(parsed.second.HasErrors()) << parsed.second.Error();
  const auto args = doc.FieldArguments(0);
  ASSERT_EQ(args.size(), 8u);
  auto json = [&](size_t i) { return doc.ValueToJSON(doc.Arguments[args[i]].Value).value_or("error"); };
  EXPECT_EQ(json(0), "[1,[2]]");
  EXPECT_EQ(json(1), "{\"x\":null,\"y\":\"ENUM_V\"}");
  EXPECT_EQ(json(2), "-5");
  const ast::Value c = doc.Arguments[args[2]].Value;
  EXPECT_TRUE(doc.IntValues[c.Ref].Negative());
  EXPECT_EQ(doc.IntValueRaw(c.Ref), "5");
  EXPECT_EQ(c.Start, 45u);  // the minus sign
  const ast::Value d = doc.Arguments[args[3]].Value;
  EXPECT_EQ(d.Kind, ast::ValueKindBoolean);
  EXPECT_EQ(d.Ref, 1);
  EXPECT_EQ(doc.Arguments[args[4]].Value.Kind, ast::ValueKindEnum);
  EXPECT_EQ(json(5), "\"  s  \"");  // exact bytes
  EXPECT_EQ(doc.FloatValueRaw(doc.Arguments[args[6]].Value.Ref), "1e-5");
  EXPECT_EQ(json(7), "-2.5");
  const ast::Value list = doc.Arguments[args[0]].Value;
  EXPECT_EQ(list.Start, 0u);
  EXPECT_EQ(doc.Refs.View(doc.ListValues[list.Ref].Refs).size(), 2u);
}

TEST(ParserTest, TypeReferences) {
  Document doc;
  ASSERT_FALSE(doc.Input.ResetInputString("[[Int!]!]"));
  Report report;
  Parser parser;
  parser.PrepareImport(doc, report);
  const int32_t ref = parser.ParseType();
  ASSERT_FALSE(report.HasErrors());
  ASSERT_EQ(doc.Types.size(), 5u);
  const std::vector<ast::TypeKind> kinds = {ast::TypeKindNamed, ast::TypeKindNonNull, ast::TypeKindList,
                                            ast::TypeKindNonNull, ast::TypeKindList};
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(doc.Types[i].TypeKind, kinds[i]);
    EXPECT_EQ(doc.Types[i].OfType, static_cast<int32_t>(i) - 1);
  }
  EXPECT_EQ(ref, 4);
  EXPECT_EQ(doc.PrintTypeBytes(ref).value_or(""), "[[Int!]!]");

  Document value_doc;
  ASSERT_FALSE(value_doc.Input.ResetInputString("{a: [1, \"x\"]}"));
  parser.PrepareImport(value_doc, report);
  const ast::Value value = parser.ParseValue();
  EXPECT_EQ(value_doc.ValueToJSON(value).value_or(""), "{\"a\":[1,\"x\"]}");
}

TEST(ParserTest, ManySelectionsKeepTheirOrder) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += " f" + std::to_string(i);
  text += " }";
  auto [doc, report] = ParseGraphqlDocumentString(text);
  ASSERT_FALSE(report.HasErrors());
  const auto refs = doc.Refs.View(doc.SelectionSets[0].SelectionRefs);
  ASSERT_EQ(refs.size(), 20u);
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(doc.FieldNameBytes(doc.Selections[refs[i]].Ref), fmt::format("f{}", i));
  }
}

// Sets of 1, 2, 8 (a block), 9 and many selections, with nested sets in
// their first and last selections, inline fragments and fragment
// definitions: each set lists its selections in order. A set of one
// selection holds a list of one ref rather than a block of 8.
TEST(ParserTest, SetsOfEverySizeKeepTheirSelections) {
  struct Case {
    const char* text;
    // The names each set selects (a spread or inline fragment as "..."),
    // in the order the sets close.
    std::vector<std::vector<std::string>> sets;
  };
  const std::vector<Case> cases = {
      {"{a}", {{"a"}}},
      {"{a b}", {{"a", "b"}}},
      {"{a b c d e f g h}", {{"a", "b", "c", "d", "e", "f", "g", "h"}}},
      {"{a b c d e f g h i}", {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}}},
      {"{a{b{c}}}", {{"c"}, {"b"}, {"a"}}},
      {"{a{b} c}", {{"b"}, {"a", "c"}}},
      {"{a b{c}}", {{"c"}, {"a", "b"}}},
      {"{a{b c} d{e}}", {{"b", "c"}, {"e"}, {"a", "d"}}},
      {"{...{a} ...F} fragment F on T {b}", {{"a"}, {"...", "..."}, {"b"}}},
      {"{...on T{a{b}}}", {{"b"}, {"a"}, {"..."}}},
      {"query Q @d {x: a(v: 1) @e {b}}", {{"b"}, {"a"}}},
  };
  for (const Case& c : cases) {
    auto [doc, report] = ParseGraphqlDocumentString(c.text);
    ASSERT_FALSE(report.HasErrors()) << c.text << ": " << report.Error();
    ASSERT_EQ(doc.SelectionSets.size(), c.sets.size()) << c.text;
    for (size_t s = 0; s < c.sets.size(); ++s) {
      const ast::RefList& list = doc.SelectionSets[s].SelectionRefs;
      std::vector<std::string> names;
      for (const int32_t ref : doc.Refs.View(list)) {
        const ast::Selection& selection = doc.Selections[ref];
        names.push_back(selection.Kind == ast::SelectionKindField ? std::string(doc.FieldNameBytes(selection.Ref))
                                                                  : "...");
      }
      EXPECT_EQ(names, c.sets[s]) << c.text << ", set " << s;
      if (names.size() == 1) {
        EXPECT_EQ(list.cap, 1u) << c.text << ", set " << s;
      } else {
        EXPECT_GE(list.cap, 8u) << c.text << ", set " << s;
      }
    }
  }
}

// Sets of one selection, nested or side by side as the aliases of a large
// query are, take 4 bytes of the ref pool each rather than a block's 32.
TEST(ParserTest, SetsOfOneSelectionTakeOneRef) {
  std::string text = "{";
  constexpr int kAliases = 20000;
  for (int i = 0; i < kAliases; ++i) text += fmt::format(" a{}: viewer {{ id }}", i);
  text += " }";
  auto [doc, report] = ParseGraphqlDocumentString(text);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  ASSERT_EQ(doc.SelectionSets.size(), size_t{kAliases} + 1);
  // The inner lists (4 bytes each), the outer list grown by doubling (8 to
  // 13 bytes a selection with what it outgrew) and the chunks' slack;
  // blocks would take 32 bytes a set.
  EXPECT_LE(doc.Refs.RetainedBytes(), size_t{kAliases} * 16);
  EXPECT_EQ(doc.RefIndex, 0) << "one block, the outer set's";
}

TEST(ParserTest, TypeSystemShapesAndIndex) {
  auto [doc, report] = ParseGraphqlDocumentString(
      "schema { query: Q mutation: M } \"doc\" type T implements A & B { f(a: Int = 1): Int } extend type T @k "
      "union U = | A | B directive @d(a: Int = 1) repeatable on FIELD | QUERY "
      "enum E { A @deprecated B \"doc\" C } input I { a: Int = 5, b: [String!]! } \"dropped\" schema { query: Q2 }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  EXPECT_EQ(doc.Index.QueryTypeName, "Q2");
  EXPECT_EQ(doc.Index.MutationTypeName, "M");
  const auto [t_nodes, found] = doc.Index.NodesByNameBytes("T");
  ASSERT_TRUE(found);
  ASSERT_EQ(t_nodes.size(), 2u);
  EXPECT_EQ(t_nodes[0].Kind, ast::NodeKindObjectTypeDefinition);
  EXPECT_EQ(t_nodes[1].Kind, ast::NodeKindObjectTypeExtension);
  EXPECT_EQ(doc.Index.NodesByNameBytes("schema").first.size(), 2u);

  const ast::ObjectTypeDefinition& t = doc.ObjectTypeDefinitions[0];
  EXPECT_EQ(doc.Input.ByteSlice(t.Description.Content), "doc");
  EXPECT_EQ(doc.Refs.View(t.ImplementsInterfaces.Refs).size(), 2u);
  EXPECT_TRUE(t.HasFieldDefinitions);
  EXPECT_EQ(doc.Refs.View(doc.UnionTypeDefinitions[0].UnionMemberTypes.Refs).size(), 2u);
  const ast::DirectiveDefinition& d = doc.DirectiveDefinitions[0];
  EXPECT_TRUE(d.Repeatable.IsRepeatable);
  EXPECT_TRUE(d.DirectiveLocations.Get(ast::ExecutableDirectiveLocationField));
  EXPECT_TRUE(d.DirectiveLocations.Get(ast::ExecutableDirectiveLocationQuery));
  EXPECT_FALSE(d.DirectiveLocations.Get(ast::ExecutableDirectiveLocationMutation));
  const auto values = doc.Refs.View(doc.EnumTypeDefinitions[0].EnumValuesDefinition.Refs);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(doc.EnumValueDefinitions[values[0]].HasDirectives);
  EXPECT_TRUE(doc.EnumValueDefinitions[values[2]].Description.IsDefined);
  const auto fields = doc.Refs.View(doc.InputObjectTypeDefinitions[0].InputFieldsDefinition.Refs);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_TRUE(doc.InputValueDefinitions[fields[0]].DefaultValue.IsDefined);
  EXPECT_FALSE(doc.InputValueDefinitions[fields[1]].DefaultValue.IsDefined);

  Parser no_index;
  no_index.shouldIndex = false;
  Document plain;
  ASSERT_FALSE(plain.Input.ResetInputString("type T schema { query: Q }"));
  Report plain_report;
  no_index.Parse(plain, plain_report);
  EXPECT_FALSE(plain.Index.FirstNodeByNameBytes("T").second);
  EXPECT_EQ(plain.Index.QueryTypeName, "");
}

// Interfaces need no `&` between them, yet a word that opens a definition
// after a name opens the next definition; after `&` it is an interface.
TEST(ParserTest, ImplementsListEndsAtDefinitionWord) {
  struct Case {
    std::string text;
    std::vector<size_t> interfaces;  // per root node
  };
  const std::vector<Case> cases = {
      {"type A implements I type B { f: Int }", {1, 0}},
      {"type A implements I J\ninterface K { f: Int }", {2, 0}},
      {"interface A implements I extend type B implements J K", {1, 2}},
      {"type A implements I query { a }", {1, 0}},
      {"type A implements I fragment F on A { a }", {1, 0}},
      {"type A implements I & type & query", {3}},
      {"type A implements type", {1}},
  };
  const auto interfaces = [](const Document& doc, ast::Node node) -> size_t {
    const auto ref = static_cast<size_t>(node.Ref);
    switch (node.Kind) {
      case ast::NodeKindInterfaceTypeDefinition:
        return doc.Refs.View(doc.InterfaceTypeDefinitions[ref].ImplementsInterfaces.Refs).size();
      case ast::NodeKindObjectTypeDefinition:
      case ast::NodeKindObjectTypeExtension:
        return doc.NodeInterfaceRefs(node).size();
      default:
        return 0;
    }
  };
  for (const Case& c : cases) {
    auto [doc, report] = ParseGraphqlDocumentString(c.text);
    ASSERT_FALSE(report.HasErrors()) << c.text << ": " << report.Error();
    ASSERT_EQ(doc.RootNodes.size(), c.interfaces.size()) << c.text;
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
      EXPECT_EQ(interfaces(doc, doc.RootNodes[i]), c.interfaces[i]) << c.text << " root " << i;
    }
  }
}

TEST(ParserTest, ParserIsReusable) {
  Parser parser;
  Document doc;
  Report report;
  for (const char* text : {"{ a }", "foo", "type T { f: Int }"}) {
    doc.Reset();
    report.Reset();
    ASSERT_FALSE(doc.Input.ResetInputString(text));
    parser.Parse(doc, report);
  }
  EXPECT_FALSE(report.HasErrors());
  EXPECT_EQ(doc.ObjectTypeDefinitions.size(), 1u);
}

// Deep nesting, as a hostile client would send it, on a thread with the
// small stack some hosts give their threads.
std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// A host thread's stack; sanitizer builds need several times more per frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStackBytes = 4 * 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kHostStackBytes = 4 * 256 * 1024;
#else
constexpr size_t kHostStackBytes = 256 * 1024;
#endif
#else
constexpr size_t kHostStackBytes = 256 * 1024;
#endif

template <class F>
void RunWithStack(size_t stack_bytes, F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParserTest, NestingIsBounded) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string limit = std::to_string(kMaxNestingDepth);
  const std::vector<Case> cases = {
      {Nested("{a", "", "}", kMaxNestingDepth), ""},
      {Nested("{a", "", "}", kMaxNestingDepth + 1),
       "nesting deeper than " + limit + " levels @1:" + std::to_string(2 * kMaxNestingDepth + 1)},
      {Nested("{a", "", "}", 100000), "nesting deeper than " + limit + " levels @1:" + std::to_string(2 * kMaxNestingDepth + 1)},
      {"{ f(a: " + Nested("[", "1", "]", 100000) + ") }", "nesting deeper than " + limit + " levels @1:" + std::to_string(7 + kMaxNestingDepth)},
      {"{ f(a: " + Nested("{a: ", "1", "}", 100000) + ") }",
       "nesting deeper than " + limit + " levels @1:" + std::to_string(8 + 4 * (kMaxNestingDepth - 1))},
      {"query ($a: " + Nested("[", "Int", "]", 100000) + ") { a }",
       "nesting deeper than " + limit + " levels @1:" + std::to_string(12 + kMaxNestingDepth)},
      {Nested("{... on T ", "{a}", "}", 100000),
       "nesting deeper than " + limit + " levels @1:" + std::to_string(1 + 10 * kMaxNestingDepth)},
      // Selection sets and values count together.
      {"{ " + Nested("a { ", "f(x: " + Nested("[", "1", "]", 3) + ")", " }", kMaxNestingDepth - 1) + " }",
       "nesting deeper than " + limit + " levels @1:" + std::to_string(8 + 4 * (kMaxNestingDepth - 1))},
  };
  for (const auto& c : cases) {
    std::string got;
    RunWithStack(kHostStackBytes, [&] { got = ParseError(c.text); });
    EXPECT_EQ(got, c.want) << "input starts: " << c.text.substr(0, 40);
  }
}

// A selection that passes the ceiling is refused where it starts, and the
// parse stops reading there; nested, spread and inline selections count.
TEST(ParserTest, SelectionsAreBoundedWhenAsked) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  std::string many = "{";
  for (int i = 0; i < 5000; ++i) many += " a" + std::to_string(i);
  const std::vector<Case> cases = {
      {"{ a b c }", 3, ""},
      {"{ a b c }", 2, "more than 2 selections @1:7"},
      {"{ a { b } }", 1, "more than 1 selections @1:3"},  // the inner one passes first, then its field
      {"{ ...F ... on T { a } } fragment F on T { b }", 2, "more than 2 selections @1:8"},
      {"{ a } fragment F on T { b c }", 2, "more than 2 selections @1:27"},
      {many + " }", 3, "more than 3 selections @1:12"},
  };
  for (const Case& c : cases) {
    Parser parser;
    parser.maxSelections = c.max;
    Document doc;
    Report report;
    ASSERT_FALSE(doc.Input.ResetInputBytes(c.text));
    parser.Parse(doc, report);
    EXPECT_EQ(FirstError(report), c.want) << c.text.substr(0, 40);
    // Lexing stopped a chunk or two after the refused selection.
    if (!c.want.empty()) {
      EXPECT_LT(doc.Input.InputPosition, static_cast<int64_t>(2 * Tokenizer::kChunkTokens * 8)) << c.text.substr(0, 40);
    }
  }
}

TEST(ParserTest, EarlyErrorInHugeInputStopsEarly) {
  Parser parser;  // its token storage is made here, once
  for (const size_t size : {size_t{1} << 20, size_t{20} << 20}) {
    Document doc;
    Report report;
    ASSERT_FALSE(doc.Input.ResetInputBytes(std::string(size, '{')));
    const int64_t before = testutil::StartHeapPeak();
        parser.Parse(doc, report);
    const int64_t held = testutil::HeapBytes() - before;
    const int64_t peak = testutil::HeapPeak() - before;
    EXPECT_EQ(FirstError(report), "unexpected token - got: LBRACE want one of: [RBRACE IDENT SPREAD] @1:2") << size;
    // The report's message and the document's first blocks; nothing that
    // grows with the input.
    EXPECT_LT(held, 64 * 1024) << size;
    EXPECT_LT(peak, 64 * 1024) << size;
    // Lexing stopped a chunk or two after the error.
    EXPECT_LE(doc.Input.InputPosition, static_cast<int64_t>(2 * Tokenizer::kChunkTokens)) << size;
  }
}

// What a parse of `text` into a new document holds when it is done and at
// its peak, above what was in use before it.
struct HeapOfAParse {
  int64_t held = 0;
  int64_t peak = 0;
};
HeapOfAParse ParseMeasuringHeap(Parser& parser, const std::string& text, Report& report) {
  Document doc;
  EXPECT_FALSE(doc.Input.ResetInputBytes(text));
  const int64_t before = testutil::StartHeapPeak();
  parser.Parse(doc, report);
  return {testutil::HeapBytes() - before, testutil::HeapPeak() - before};
}

TEST(ParserTest, HeapHeldFollowsWhatIsParsed) {
  // Dense documents of 256 KB: what the document holds per input byte stays
  // within what parser.h states (about 160 bytes held at most), with some
  // room for records to change and for small arrays, which still grow by
  // copying.
  constexpr int64_t kHeldPerByte = 200;
  constexpr int64_t kPeakPerByte = 256;
  auto repeat = [](std::string_view unit) {
    std::string out;
    while (out.size() < (size_t{256} << 10)) out += unit;
    return out;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"operations", repeat("{a}")},
      {"fields", "{" + repeat("a ") + "}"},
      {"list items", "{f(a:[" + repeat("1,") + "])}"},
      {"non-null variable types", "query(" + repeat("$a:I!") + "){a}"},
      {"union members", "union U=" + repeat("A|") + "B"},
      {"inline fragments", "{" + repeat("...{a}") + "}"},
  };
  Parser parser;
  for (const auto& [name, text] : cases) {
    Report report;
    const auto [held, peak] = ParseMeasuringHeap(parser, text, report);
    EXPECT_FALSE(report.HasErrors()) << name << ": " << report.Error();
    const auto size = static_cast<int64_t>(text.size());
    EXPECT_LE(held, kHeldPerByte * size) << name << ": " << held / size << " bytes per input byte";
    EXPECT_LE(peak, kPeakPerByte * size) << name << ": " << peak / size << " bytes per input byte at the peak";
  }
}

TEST(ParserTest, PunctuationLeavesNothingInTheRecords) {
  // Hostile shapes of 256 KB, each made mostly of one record kind: what the
  // document holds per input byte is the records' own size (with the slack
  // of arrays that grew), so a record that kept the positions of its
  // brackets, colons or `@` (16 bytes each) would hold nearly twice as much.
  auto repeat = [](std::string_view unit) {
    std::string out;
    while (out.size() < (size_t{256} << 10)) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    int64_t held_per_byte;
  };
  const std::vector<Case> cases = {
      {"directives", "query " + repeat("@d ") + "{a}", 21},
      {"directives with arguments", "{a " + repeat("@d(b:1) ") + "}", 19},
      {"aliased fields with arguments", "{" + repeat("a:b(c:1) ") + "}", 27},
      {"list items", "{f(a:[" + repeat("1,") + "])}", 25},
      {"negative list items", "{f(a:[" + repeat("-1,") + "])}", 25},
      {"nested lists", "{f(a:[" + repeat("[],") + "])}", 28},
      {"variable definitions", "query(" + repeat("$a:I=1 ") + "){a}", 53},
      // 42 and 51 with every type's punctuation positions in its record.
      {"variable definitions of named types", "query(" + repeat("$a:I ") + "){a}", 33},
      {"variable definitions of wrapped types", "query(" + repeat("$a:[I!]! ") + "){a}", 47},
      {"sets", "{" + repeat("a{b} ") + "}", 66},
  };
  Parser parser;
  for (const Case& c : cases) {
    Document doc;
    Report report;
    ASSERT_FALSE(doc.Input.ResetInputBytes(c.text));
    const int64_t before = testutil::StartHeapPeak();
    parser.Parse(doc, report);
    const int64_t held = testutil::HeapBytes() - before;
    EXPECT_FALSE(report.HasErrors()) << c.name << ": " << report.Error();
    const auto size = static_cast<int64_t>(c.text.size());
    EXPECT_LE(held, c.held_per_byte * size) << c.name << ": " << double(held) / double(size) << " bytes per input byte";
  }
}

// Built where large arrays are mappings (not with AddressSanitizer, where
// every block comes from operator new).
#if QUORB_RECORD_ARRAY_MAPS
TEST(ParserTest, GrowingArraysAreNotHeldTwice) {
  // Texts of 1 MB whose records fill arrays of several megabytes: while a
  // large array grows, its old room is not held beside the new one, so the
  // peak of a parse stays close to what the document holds after it. Arrays
  // that grew by allocating twice their room and copying held old and new
  // at once (a peak of about 1.5 times the largest array above what is
  // held).
  // Arrays are mappings from 1 MiB on here (32 MiB in the library), so that
  // texts of 1 MB reach them.
  const size_t map_from = ast::RecordArray<ast::Field>::MapFromBytes();
  ast::RecordArray<ast::Field>::SetMapFromBytes(size_t{1} << 20);
  struct Restore {
    size_t bytes;
    ~Restore() { ast::RecordArray<ast::Field>::SetMapFromBytes(bytes); }
  } restore{map_from};
  auto repeat = [](const std::function<void(std::string&, size_t)>& unit) {
    std::string out;
    for (size_t i = 0; out.size() < (size_t{1} << 20); ++i) unit(out, i);
    return out;
  };
  auto text = [](std::string_view s) { return [s](std::string& out, size_t) { out += s; }; };
  auto alias = [](std::string& out, size_t i) { out += fmt::format("a{}: viewer {{ id }} ", i); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"aliases", "{" + repeat(alias) + "}"},
      {"repeated field", "{ viewer { " + repeat(text("id ")) + "} }"},
      {"list items", "{f(a:[" + repeat(text("1,")) + "])}"},
      {"variable definitions",
       "query(" + repeat([](std::string& out, size_t i) { out += fmt::format("$v{}: Int ", i); }) + "){a}"},
      {"directives", "query " + repeat(text("@d ")) + "{a}"},
      {"operations", repeat([](std::string& out, size_t i) { out += fmt::format("query Q{} {{ a }} ", i); })},
  };
  Parser parser;
  for (const auto& [name, text] : cases) {
    Report report;
    const auto [held, peak] = ParseMeasuringHeap(parser, text, report);
    EXPECT_FALSE(report.HasErrors()) << name << ": " << report.Error();
    EXPECT_GT(held, int64_t{4} << 20) << name;
    EXPECT_LE(peak - held, held / 32) << name << ": held " << held << ", peak " << peak;
  }
}
#endif  // QUORB_RECORD_ARRAY_MAPS

// The tokens of a text as one list read with the lexer: without the EOF at
// the end of the input (an EOF of a NUL byte stays) and without comments.
std::vector<Token> OneList(std::string_view text) {
  ast::Input input;
  EXPECT_FALSE(input.ResetInputBytes(text));
  lexer::Lexer lexer;
  lexer.SetInput(&input);
  std::vector<Token> out;
  for (;;) {
    const Token t = lexer.Read();
    if (t.Keyword == lexer::keyword::EOF_ && t.Literal.Start == t.Literal.End) return out;
    if (t.Keyword == lexer::keyword::COMMENT) continue;
    out.push_back(t);
    if (t.Keyword == lexer::keyword::EOF_) return out;
  }
}

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(TokenizerTest, ChunksReadAsOneTokenList) {
  constexpr size_t kChunk = Tokenizer::kChunkTokens;
  std::vector<std::string> texts = {
      Repeat("{ a(x: 1) # c\n b }", 200),
      // Chunks of exactly one, two and a bit over one chunk.
      Repeat("a ", kChunk), Repeat("a ", kChunk - 1), Repeat("a ", kChunk + 1), Repeat("a ", 2 * kChunk),
      // A NUL byte as a chunk's last token, and as the next chunk's first.
      Repeat("a ", kChunk - 1) + std::string("\0b", 2), Repeat("a ", kChunk) + std::string("\0b", 2),
      // A chunk that ends with a comment stepped over, then a chunk without
      // comments, then a comment that holds NUL bytes.
      Repeat("a ", kChunk - 1) + "#c\n" + Repeat("a ", kChunk + 10) + std::string("#d\0#e\n f", 8),
      // Every second token a comment, over several chunks.
      Repeat("a #c\n", 2 * kChunk + 3),
  };
  // Comments that hold NUL bytes around every place of a chunk boundary.
  for (size_t before = kChunk - 3; before <= kChunk + 1; ++before) {
    texts.push_back(Repeat("a ", before) + std::string("#x\0#y\0#z\n", 10) + Repeat("b ", kChunk));
  }
  Tokenizer tokenizer;
  for (const std::string& text : texts) {
    ast::Input input;
    ASSERT_FALSE(input.ResetInputBytes(text));
    const std::vector<Token> want = OneList(text);
    tokenizer.Tokenize(&input);
    // Every token read stays as it was for half a chunk of reads.
    std::vector<std::pair<const Token*, Token>> recent;
    for (size_t i = 0; i <= want.size(); ++i) {
      const Token peeked = tokenizer.Peek();
      const Token& got = tokenizer.Read();
      EXPECT_EQ(got.String(), peeked.String());
      if (i == want.size()) {
        EXPECT_EQ(got.String(), "token:: Keyword: EOF, Pos: 0:0-0:0") << "text of " << text.size() << " bytes";
        break;
      }
      ASSERT_EQ(got.String(), want[i].String()) << "token " << i << " of a text of " << text.size() << " bytes";
      ASSERT_EQ(got.Literal, want[i].Literal) << "token " << i;
      recent.emplace_back(&got, got);
      if (recent.size() > kChunk / 2) recent.erase(recent.begin());
      for (const auto& [at, copy] : recent) {
        ASSERT_TRUE(at->Keyword == copy.Keyword && at->Literal == copy.Literal && at->TextPosition == copy.TextPosition)
            << "a token changed within half a chunk of reads, at token " << i;
      }
    }
    EXPECT_EQ(tokenizer.Read().Keyword, lexer::keyword::EOF_);  // again, without moving
  }
}

// A value keeps the offset of its first byte in the input: the minus sign
// of a negative number, the `$` of a variable, the first opening quote of a
// string (a block string's trimmed blanks and line breaks between); a list
// keeps none. Each value stands after text that moves it in bytes but not
// in columns or lines alike: nothing, line feeds, CRLF, a comment holding
// multi-byte UTF-8 and a byte order mark, a block string over lines.
TEST(ParserTest, ValuesKeepWhereTheyStart) {
  const std::vector<std::string> befores = {
      "", "\n\n", "\r\n\r\n  ", "# \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xEF\xBB\xBF\n", "query Q(\r\n$s: S = \"\"\"\r\n a\r\n\"\"\") ",
  };
  const std::vector<std::string> values = {
      "null",   "true",     "false",     "ENUM",        "12",           "-12",       "1.5e3",     "-0.5",
      "\"s\"",  "\"\xC3\xA9\"", "\"\"",  "\"\"\"b\"\"\"", "\"\"\"\n   b\n  \"\"\"", "\"\"\"\r\n\r\n\"\"\"", "\"\"\" \"a\" \"\"\"",
      "$v",     "{x: 1}",   "{}",        "[1]",         "[]",
  };
  for (const std::string& before : befores) {
    for (const std::string& value : values) {
      const std::string head = before + "{ f(a: ";
      const std::string text = head + value + ") }";
      auto [doc, report] = ParseGraphqlDocumentString(text);
      ASSERT_FALSE(report.HasErrors()) << text << ": " << report.Error();
      const auto field = static_cast<int32_t>(doc.Fields.size() - 1);
      ASSERT_EQ(doc.FieldArguments(field).size(), 1u) << text;
      const ast::Value v = doc.Arguments[doc.FieldArguments(field)[0]].Value;
      const uint32_t want = v.Kind == ast::ValueKindList ? 0 : static_cast<uint32_t>(head.size());
      EXPECT_EQ(v.Start, want) << text;
    }
  }
  // Items of a list, fields of an object, defaults and directive arguments.
  const std::string text =
      "query Q($a: [Int] = [1, -2] @d(x: \"\"\"\n  q\"\"\")) { f(o: {p: $a, q: [{r: ENUM}]}) @e(y: \"\xC3\xA9\") }";
  auto [doc, report] = ParseGraphqlDocumentString(text);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  std::vector<std::string> starts;
  const auto add = [&](const ast::Value& v) { starts.push_back(v.Start == 0 ? "none" : text.substr(v.Start, 3)); };
  for (const ast::Value& v : doc.Values) add(v);
  for (const ast::ObjectField& f : doc.ObjectFields) add(f.Value);
  for (const ast::Argument& a : doc.Arguments) add(a.Value);
  add(doc.VariableDefinitions[0].VariableValue);
  add(doc.VariableDefinitions[0].DefaultValue.Value);
  EXPECT_THAT(starts, ::testing::UnorderedElementsAre("1, ", "-2]", "{r:", "$a,", "none", "ENU", "\"\"\"", "{p:", "\"\xC3\xA9",
                                                      "$a:", "none"))
      << ::testing::PrintToString(starts);
}

// A field keeps the offset of its first byte: its alias, or else its
// name, whatever follows it and whatever text stands before it.
TEST(ParserTest, FieldsKeepWhereTheyStart) {
  const std::vector<std::string> befores = {
      "{ ", "\r\n{\r\n  ", "# \xC3\xA9\xEF\xBB\xBF\n{ ", "query Q($s: S = \"\"\"\r\n \xC3\xA9\r\n\"\"\") { x ",
  };
  const std::vector<std::string> fields = {"a", "al: a", "al :a", "a(x: 1)", "a @d", "a { b }", "al: a(x: [1]) @d { b }"};
  for (const std::string& before : befores) {
    for (const std::string& field : fields) {
      const std::string text = before + field + " }";
      auto [doc, report] = ParseGraphqlDocumentString(text);
      ASSERT_FALSE(report.HasErrors()) << text << ": " << report.Error();
      const auto ops = doc.Refs.View(doc.SelectionSets[doc.OperationDefinitions[0].SelectionSet].SelectionRefs);
      const ast::Field& f = doc.Fields[doc.Selections[ops.back()].Ref];
      EXPECT_EQ(f.Start, before.size()) << text;
    }
  }
}

TEST(ParserTest, TokensHeldAcrossChunks) {
  // A list type's brackets and a schema definition's keyword are used after
  // the tokens between them, which comments stepped over can spread across
  // several chunks.
  const std::string type = Repeat("[ #c\n", kMaxNestingDepth) + "Int" + Repeat("! #c\n] #c\n", kMaxNestingDepth);
  auto [doc, report] = ParseGraphqlDocumentString("query ($a: " + type + ") { a }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  const int32_t outer_ref = doc.VariableDefinitions[0].Type;
  const ast::Type& outer = doc.Types[static_cast<size_t>(outer_ref)];
  ASSERT_EQ(outer.TypeKind, ast::TypeKindList);
  EXPECT_EQ(doc.TypeOpen(outer_ref).String(), "1:12-1:13");
  EXPECT_EQ(outer.Position.String(), "1:12-1:13");

  auto [schema_doc, schema_report] = ParseGraphqlDocumentString("schema { " + Repeat("query: Q ", 400) + "}");
  ASSERT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  EXPECT_TRUE(schema_doc.Index.FirstNodeByNameBytes("schema").second);
}

}  // namespace
}  // namespace quorb::pkg::astparser
