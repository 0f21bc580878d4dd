/*
 * Runs schema texts through Parse and checks the resulting document or the exact list of recorded
 * errors. Two helpers carry the tests: one returns the document and reports a failed parse, the
 * other flattens an error list into strings that can be compared in one step. The tests then look
 * at declaration numbers, raw and decoded values, descriptions, source positions, merged
 * extensions and the nesting limit. They share no state, so their order does not matter.
 */
#include "gql/schema/schema_parser/schema_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_printer/schema_printer.h"

namespace quorb::gql::schema::schema_parser {
namespace {

// A failed parse is reported with EXPECT because ASSERT needs a void function. The null returned
// in that case is why callers check the document with ASSERT_TRUE before following it.
ast::SchemaDocumentPtr MustParse(const std::string& text) {
  auto r = Parse(ast::Source{"schema", "", text});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// Each recorded error as "message @line:column [attribute]".
std::vector<std::string> ParseErrors(const std::string& text) {
  auto r = Parse(ast::Source{"f", "svc", text});
  std::vector<std::string> out;
  // A text that parses gives an empty list, so comparing with a non-empty expectation also fails
  // when an error was wrongly accepted.
  if (r) return out;
  auto* list = r.error().As<gqltypes::GqlErrors>();
  // An error of another kind becomes an ordinary entry, so the comparison fails with its text
  // instead of following a null list.
  if (!list) return {"not a list: " + r.error().Text()};
  for (const auto& e : list->List()) {
    // Every entry must carry an "attribute" extension and at least one location. An empty
    // attribute adds no bracket suffix.
    std::string attr = e->Extensions->at("attribute").AsString();
    out.push_back(e->Message + " @" + std::to_string(e->Locations[0].Line) + ":" +
                  std::to_string(e->Locations[0].Column) + (attr.empty() ? "" : " [" + attr + "]"));
  }
  return out;
}

using Errs = std::vector<std::string>;

TEST(SchemaParserTest, BadInput) {
  struct Case {
    std::string in;
    Errs want;
  };
  // Columns count from 1, and the reported place differs by production. In "type A { a: Int a:
  // String }" the second field name starts at column 17 and is reported there. A repeated
  // interface, schema operation or directive location is reported at the token after it: in "type
  // A implements B & B {" the second B is at 23 but the error is at 25, the brace. For "directive
  // @d on FIELD | FIELD" that is column 30, just past the text. The lists also fix the order of
  // errors, so each cascade must match entry by entry.
  const Case cases[] = {
      // Semantic problems are collected.
      {"type A { a: Int a: String }", {"Duplicate field name. @1:17 [A.a]"}},
      {"interface I { a: Int a: Int }", {"Duplicate interface field. @1:22 [I.a]"}},
      {"input I { a: Int a: Int }", {"Duplicate input field. @1:18 [I.a]"}},
      {"type Query { a: Int }\ntype Query { b: Int }", {"Duplicate type definition. @2:1 [Query]"}},
      {"scalar S scalar S", {"Duplicate scalar definition. @1:10 [S]"}},
      {"interface I { a: Int } interface I { a: Int }", {"Interface already defined. @1:24 [I]"}},
      {"input I { a: Int } input I { a: Int }", {"Duplicate input definition. @1:20 [I]"}},
      {"enum E { A } enum E { B }", {"Enum already defined. @1:14 [E]"}},
      {"union U = A union U = B", {"Union already defined. @1:13 [U]"}},
      {"enum E { A B A }", {"Duplicate enum value. @1:14 [A]"}},
      {"union U = | A | B | A", {"Duplicate union value. @1:21 [A]"}},
      {"type A implements B & B { a: Int }", {"Type already implements interface. @1:25 [B]"}},
      {"schema { query: Q query: R }", {"Duplicate base schema operation. @1:28 [query]"}},
      {"schema { query: Q } schema { mutation: M }", {"Duplicate schema definition. @1:21"}},
      {"directive @d on FIELD | FIELD", {"Duplicate directive location definition. @1:30 [FIELD]"}},
      {"directive @d on FOO", {"Invalid directive location. @1:20 [FOO]"}},
      {"directive @d on FIELD directive @d on FIELD", {"Duplicate directive definition. @1:23 [d]"}},
      {"type A { a: Int } extend type A { a: Int }", {"Type extension overrides field. @1:35 [A.a]"}},
      // Syntax errors stop; the production in progress records its cascade.
      {"input I { a: Int = }",
       {"Expected literal, found EOF @1:21", "Expected :, found <Invalid> @1:21",
        "invalid parse type: } -  @1:21"}},
      {"scalar 'S'",
       {"Unexpected single quote character ('), did you mean to use a double quote (\")? @1:8",
        "Expected literal, found Invalid @1:8"}},
      {"schema { foo: Q }", {"invalid schema @1:15"}},
      {"foo", {"Unexpected Literal(foo) @1:1"}},
      {"type A { a Int }", {"Expected :, found Literal @1:12"}},
      {"type A { a: ! }", {"invalid parse type: ! -  @1:15"}},
      {"type A { a: [Int }", {"Expected ], found } @1:18"}},
      {"type A B { a: Int }", {"Expected \"implements\", found Literal(B) @1:8", "Expected literal, found Invalid @1:8"}},
      {"directive @d(a: Int) FIELD", {"Expected \"on\", found Literal(FIELD) @1:22", "Expected literal, found Invalid @1:22",
        "Invalid directive location. @1:22"}},
      {"directive @d", {"Expected Literal, found <EOF> @1:13", "Expected \"on\", found Invalid @1:13",
                         "Expected literal, found Invalid @1:13", "Invalid directive location. @1:13"}},
      {"type A { a: Int @d(x 1) }", {"Expected :, found Int @1:22"}},
      // An unclosed list value ends at the end of the text.
      {"type A @key(fields: [e: Int\n}\n", {"Unexpected EOF @3:1"}},
      {"input I { a: Int = ", {"Unexpected EOF @1:20"}},
      // Names are required where a type is named.
      {"union U = A |", {"Expected literal, found EOF @1:14"}},
      {"union U = \"A\nB\"", {"Unterminated string. @1:13", "Expected literal, found Invalid @1:12"}},
      {"union U = \"A\"", {"Expected literal, found String(A) @1:12"}},
      {"schema { query: \"Q\" }", {"Expected literal, found String(Q) @1:18"}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed input tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ParseErrors(c.in), c.want) << c.in;
}

TEST(SchemaParserTest, ErrorText) {
  // Two independent mistakes on different lines show that reading goes on after the first, and
  // that the joined text separates entries with a blank line.
  auto r = Parse(ast::Source{"schema", "", "type A { a: Int a: Int }\nenum E { X X }"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Duplicate field name.\n\tlocation:  schema:1:17\n\tattribute: A.a\n\n"
            "Duplicate enum value.\n\tlocation:  schema:2:12\n\tattribute: X\n");
}

TEST(SchemaParserTest, EmptyText) {
  auto doc = MustParse("");
  ASSERT_TRUE(doc);
  // Schema is present even for an empty text; its empty position is what marks that no schema
  // block was read, and the printer tests the same thing.
  EXPECT_TRUE(doc->Schema->Position.IsEmpty());
  EXPECT_TRUE(doc->Types.empty());
  EXPECT_EQ(schema_printer::PrintString(*doc), "");
}

TEST(SchemaParserTest, Indexes) {
  auto doc = MustParse(
      "type T { b: Int a: Int }\n"
      "input I { b: Int a: Int }\n"
      "enum E { Y X }\n"
      "union U = | A | B\n"
      "type F { f(y: Int, x: Int, y: String): Int @d(q: 1, p: 2) }\n");
  ASSERT_TRUE(doc);
  // Object type fields are numbered from 1, while input fields, enum values and union members
  // below start at 0. Here b is declared first, so it gets 1 and comes before a, which name order
  // would reverse.
  auto t = doc->Types.Get("T")->Fields.Indexed();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Key, "b");
  EXPECT_EQ(t[0].Val->Index, 1);
  EXPECT_EQ(t[1].Val->Index, 2);
  EXPECT_EQ(t[0].Val->Parent, "T");
  auto i = doc->Inputs.Get("I")->Fields.Indexed();
  EXPECT_EQ(i[0].Key, "b");
  EXPECT_EQ(i[0].Val->Index, 0);
  EXPECT_EQ(doc->Enums.Get("E")->Values.Get("X")->Index, 1);
  EXPECT_EQ(doc->Unions.Get("U")->Values.Get("B")->Index, 1);
  const ast::Field* f = doc->Types.Get("F")->Fields.Get("f");
  ASSERT_EQ(f->Args.size(), 2u);
  // A repeated argument is no error: the later declaration replaces the earlier one and takes its
  // own number. The arguments y, x, y are numbered 0, 1, 2, so y ends with 2 and type String, and
  // x keeps 1.
  EXPECT_EQ(f->Args.Get("y")->Index, 2);
  EXPECT_EQ(f->Args.Get("y")->Type.TypeName, "String");
  EXPECT_EQ(f->Args.Get("x")->Index, 1);
  EXPECT_EQ(f->Directives[0]->Args.Get("p")->Index, 1);
  EXPECT_EQ(f->Directives[0]->Location, "FIELD_DEFINITION");
}

TEST(SchemaParserTest, ValuesKeepTheirText) {
  auto doc = MustParse(
      "type T { f(a: [Int] = [1, 2], s: String = \"x\\ty\", o: In = {k: \"v\", \"desc\" l: [A]}, "
      "b: String = \"\"\"  block\"\"\"): Int }");
  ASSERT_TRUE(doc);
  const ast::Field* f = doc->Types.Get("T")->Fields.Get("f");
  const auto& a = *f->Args.Get("a")->DefaultValue;
  // Str holds the source text of the literal, blanks included, while Generic holds the decoded
  // value, in which the numbers are kept as their text.
  EXPECT_EQ(a.Str, "[1, 2]");
  EXPECT_EQ(a.Generic, libs::base::JsonValue(libs::base::JsonValue::Array{libs::base::JsonValue("1"),
                                                                          libs::base::JsonValue("2")}));
  const auto& s = *f->Args.Get("s")->DefaultValue;
  EXPECT_EQ(s.Str, "\"x\\ty\"");
  // The escape is two characters in Str but a single tab once decoded.
  EXPECT_EQ(s.Generic.AsString(), "x\ty");
  const auto& o = *f->Args.Get("o")->DefaultValue;
  // A description inside an object literal stays in the raw text but does not become part of the
  // key, which is still l.
  EXPECT_EQ(o.Str, "{k: \"v\", \"desc\" l: [A]}");
  EXPECT_EQ(o.Generic.Find("k")->AsString(), "v");
  EXPECT_EQ(o.Generic.Find("l")->AsArray()[0].AsString(), "A");
  EXPECT_EQ(f->Args.Get("b")->DefaultValue->Str, "\"\"\"  block\"\"\"");
}

TEST(SchemaParserTest, DescriptionsAndPositions) {
  auto doc = MustParse(
      "\"\"\"\n\t  Line one \t\n\n    two  \n\"\"\"\ntype Q {\n  \"  f  \" f: [Int!]!\n}\n"
      "\"   \" scalar S\n");
  ASSERT_TRUE(doc);
  const ast::Type* q = doc->Types.Get("Q");
  // The opening and closing blank lines go, trailing blanks are cut, and the common indentation is
  // removed by character count. "Line one" is indented by a tab and two blanks, three characters,
  // and "two" by four, so one blank is left before "two".
  EXPECT_EQ(q->Description, (std::vector<std::string>{"Line one", "", " two"}));
  EXPECT_EQ(q->Position, (ast::Position{6, 1, "schema", ""}));
  const ast::Field* f = q->Fields.Get("f");
  // A description in single quotes keeps its leading blanks and loses only the trailing ones.
  EXPECT_EQ(f->Description, (std::vector<std::string>{"  f"}));
  EXPECT_EQ(f->Position.Line, 7);
  EXPECT_EQ(f->Position.Column, 11);
  EXPECT_EQ(f->Type.String(), "[Int!]!");
  EXPECT_EQ(f->Type.Name(), "Int");
  EXPECT_EQ(f->Type.Position.Column, 14);
  // A description of blanks alone counts as none, so nothing is printed for it.
  EXPECT_TRUE(doc->Scalars.Get("S")->Description.empty());
}

TEST(SchemaParserTest, ExtensionsWithinOneSource) {
  // An extension before its definition stands for it; the definition is
  // then a duplicate.
  EXPECT_EQ(ParseErrors("extend type A { b: Int } type A { a: Int }"), Errs{"Duplicate type definition. @1:26 [A]"});
  auto doc = MustParse("extend scalar S @d\nextend schema { query: Q }\ndirective @d repeatable on SCALAR\n"
                       "type X { a: Int } extend type X implements I { b: Int }\nextend directive @e on FIELD");
  ASSERT_TRUE(doc);
  // With no definition in the text, the extension itself is stored and keeps its Extend mark.
  EXPECT_TRUE(doc->Scalars.Get("S")->Extend);
  EXPECT_EQ(*doc->Schema->Operations.Get("query"), "Q");
  EXPECT_TRUE(doc->Schema->Extend);
  EXPECT_TRUE(doc->DirectiveDefinitions.Get("d")->Repeatable);
  EXPECT_TRUE(doc->DirectiveDefinitions.Has("e"));
  const ast::Type* x = doc->Types.Get("X");
  // Merging into an existing definition leaves that definition unmarked.
  EXPECT_FALSE(x->Extend);
  EXPECT_EQ(x->Implements, std::vector<std::string>{"I"});
  // Numbering restarts in the extension, so a and b both have number 1 after the merge: Index is
  // not unique within a type that was extended.
  EXPECT_EQ(x->Fields.Get("b")->Index, 1);
  EXPECT_EQ(x->Fields.Get("a")->Index, 1);
}

TEST(SchemaParserTest, NestingIsBounded) {
  std::string deep_type = "type T { a: " + std::string(200, '[') + "Int" + std::string(200, ']') + " }";
  auto errs = ParseErrors(deep_type);
  ASSERT_FALSE(errs.empty());
  // The first bracket is at column 13, so the 129th, the first one too deep, is at 141. For types
  // the error is placed at the token after it, 142.
  EXPECT_EQ(errs[0], "nesting deeper than 128 levels @1:142");
  std::string deep_value = "type T { a(x: In = " + std::string(100000, '[') + "): Int }";
  errs = ParseErrors(deep_value);
  ASSERT_FALSE(errs.empty());
  // Here the first bracket is at column 20 and the error is placed at the 129th bracket itself, 20
  // + 128 = 148.
  EXPECT_EQ(errs[0], "nesting deeper than 128 levels @1:148");
  // 128 levels are fine.
  EXPECT_TRUE(MustParse("type T { a: " + std::string(128, '[') + "Int" + std::string(128, ']') + " }"));

  // Also on a thread with a host's small stack.
  std::string deep_object = "type T { a(x: In = ";
  // The objects are never closed, so the limit has to stop the descent long before the end of the
  // text is reached.
  for (int i = 0; i < 50000; ++i) deep_object += "{a:";
  deep_object += "): Int }";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls are used because std::thread offers no way to set a stack size. With 256
  // KiB, recursion that followed all 50000 levels would overflow.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  struct Arg {
    std::string* text;
    std::vector<std::string> errs;
  } arg{&deep_object, {}};
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  a->errs = ParseErrors(*a->text);
                  return nullptr;
                },
                &arg),
            0);
  // The join must come before errs is read, and it also keeps arg and the text alive while the
  // thread uses them.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(arg.errs.empty());
  // The first 30 characters are exactly the message, which leaves the position out of the
  // comparison.
  EXPECT_EQ(arg.errs[0].substr(0, 30), "nesting deeper than 128 levels");
}

}  // namespace
}  // namespace quorb::gql::schema::schema_parser
