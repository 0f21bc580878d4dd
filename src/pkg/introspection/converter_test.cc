/*
 * Checks that JsonConverter turns introspection data into the expected schema document, mostly by
 * comparing the document's printed text. The data is read from JSON by Read, made from schema text
 * by GenerateFrom, or built in code; Convert then runs the converter and the printer. The
 * round-trip tests chain GenerateFrom and Convert, in one order or the other, and expect the
 * starting texts or an equivalent schema back. The last test leaves the converter aside and checks
 * how string contents are encoded and decoded.
 */
#include "pkg/introspection/converter.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/generator.h"
#include "pkg/introspection/text.h"

namespace quorb::pkg::introspection {
namespace {

// Goes on after a failed read with empty data, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The error text is only evaluated when the expectation fails, so
// error() is not called on a good result.
Data Read(std::string_view json) {
  auto data = UnmarshalData(json);
  EXPECT_TRUE(data) << data.error().Text();
  return data ? *data : Data{};
}

// The schema text of converted data.
std::string Convert(const Data& data) {
  JsonConverter c;
  auto doc = c.ParseSchema(data);
  // A conversion error becomes the returned text, so a caller's comparison with the expected
  // schema fails and shows the reason.
  if (!doc) return "error: " + doc.error().Text();
  auto [text, err] = astprinter::PrintString(&*doc, nullptr);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// Parses schema text and generates introspection data from it. Parser and generator share one
// report, checked after each step; the expectations do not stop the function, so the data is
// returned even after a failure.
Data GenerateFrom(std::string_view sdl) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(sdl);
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << sdl;
  Generator gen;
  Data data;
  gen.Generate(&doc, &report, &data);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  return data;
}

// The schema definition is there even without a root type, with an empty list of root operations.
// Any count of RootNodes has to include it.
TEST(ConverterTest, EmptyDataGivesOnlyASchemaDefinition) {
  JsonConverter c;
  auto doc = c.ParseSchema(Data{});
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->RootNodes.size(), 1u);
  EXPECT_EQ(doc->RootNodes[0].Kind, ast::NodeKindSchemaDefinition);
  EXPECT_TRUE(doc->Refs.View(doc->SchemaDefinitions[0].RootOperationTypeDefinitions.Refs).empty());
}

// One input covers the rules for what is kept. The type of kind LIST and the mutation root with an
// empty name are left out, as are the fields given to a scalar. A default value is parsed as a
// single GraphQL value: "1 2" yields 1, and a null default prints nothing. Deprecation follows the
// flag: field d has a reason but isDeprecated false, so it gets no directive, while a null reason
// gives a bare @deprecated and an empty one gives reason: "".
TEST(ConverterTest, WhatTheDocumentReceives) {
  const std::string text = Convert(Read(R"({"__schema":{
    "queryType":{"name":"Q"},"mutationType":{"name":""},"subscriptionType":null,
    "types":[
      {"kind":"LIST","name":"Skipped"},
      {"kind":"SCALAR","name":"Date","description":"when","fields":[{"name":"dropped"}]},
      {"kind":"OBJECT","name":"Q","interfaces":[{"kind":"INTERFACE","name":"I"},{"kind":"INTERFACE","name":"J"}],
       "fields":[
         {"name":"a","args":[{"name":"n","type":{"kind":"SCALAR","name":"Int"},"defaultValue":"10"},
                             {"name":"m","type":{"kind":"SCALAR","name":"Int"},"defaultValue":"1 2"},
                             {"name":"o","type":{"kind":"INPUT_OBJECT","name":"In"},"defaultValue":"{a: [1, 2], b: \"x\"}"},
                             {"name":"p","type":{"kind":"SCALAR","name":"Int"},"defaultValue":null}],
          "type":{"kind":"NON_NULL","ofType":{"kind":"LIST","ofType":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"String"}}}}},
         {"name":"b","type":{"kind":"OBJECT","name":"Q"},"isDeprecated":true,"deprecationReason":"No longer supported"},
         {"name":"c","type":{"kind":"OBJECT","name":"Q"},"isDeprecated":true,"deprecationReason":null},
         {"name":"d","type":{"kind":"OBJECT","name":"Q"},"isDeprecated":false,"deprecationReason":"ignored"}]},
      {"kind":"INTERFACE","name":"I","interfaces":[{"kind":"INTERFACE","name":"J"}],"fields":[{"name":"x","type":{"kind":"SCALAR","name":"Int"}}]},
      {"kind":"UNION","name":"U","possibleTypes":[{"kind":"OBJECT","name":"Q"},{"kind":"OBJECT","name":"R"}]},
      {"kind":"ENUM","name":"E","enumValues":[{"name":"A"},{"name":"B","isDeprecated":true,"deprecationReason":""}]},
      {"kind":"INPUT_OBJECT","name":"In","inputFields":[{"name":"a","type":{"kind":"LIST","ofType":{"kind":"SCALAR","name":"Int"}}}]}],
    "directives":[{"name":"d","locations":["FIELD_DEFINITION","FOO","FIELD_DEFINITION","QUERY"],"isRepeatable":true,
                   "args":[{"name":"x","type":{"kind":"SCALAR","name":"Int"}}]}]}})"));
  // The text also fixes spacing and order. The list [1, 2] prints as [1,2]. The unknown location
  // FOO is dropped, the repeated FIELD_DEFINITION appears once, and QUERY comes first although the
  // input names it last.
  EXPECT_EQ(text,
            "schema {query: Q} "
            "\"when\"\nscalar Date "
            "type Q implements I & J {a(n: Int = 10, m: Int = 1, o: In = {a: [1,2],b: \"x\"}, p: Int): [String!]! "
            "b: Q @deprecated(reason: \"No longer supported\") c: Q @deprecated d: Q} "
            "interface I {x: Int} "
            "union U = Q | R "
            "enum E {A B @deprecated(reason: \"\")} "
            "input In {a: [Int]} "
            "directive @d(x: Int) on QUERY | FIELD_DEFINITION");
}

// Each case is a single field placed into an otherwise valid object type. An empty default value
// is an error, unlike a null one, which means no default. A named reference needs a name and a
// wrapper needs ofType; the message names the kind that lacks it.
TEST(ConverterTest, FailuresAreWrapped) {
  const std::string prefix = R"({"__schema":{"types":[{"kind":"OBJECT","name":"Q","fields":[)";
  const struct {
    std::string field;
    std::string error;
  } cases[] = {
      {R"({"name":"a","type":{"kind":"SCALAR","name":"Int"},"args":[{"name":"x","type":{"kind":"SCALAR","name":"Int"},"defaultValue":"[1, 2"}]})",
       "failed to convert graphql schema: external: unexpected token - got: EOF want one of: [], locations: [{Line:0 Column:0}], path: []"},
      {R"({"name":"a","type":{"kind":"SCALAR","name":"Int"},"args":[{"name":"x","type":{"kind":"SCALAR","name":"Int"},"defaultValue":""}]})",
       "failed to convert graphql schema: external: unexpected token - got: EOF want one of: [], locations: [{Line:0 Column:0}], path: []"},
      {R"({"name":"a","type":{"kind":"OBJECT","name":null}})",
       "failed to convert graphql schema: type reference of kind OBJECT without name"},
      {R"({"name":"a","type":{"kind":"LIST","ofType":null}})",
       "failed to convert graphql schema: type reference of kind LIST without ofType"},
      {R"({"name":"a","type":{"kind":"NON_NULL"}})",
       "failed to convert graphql schema: type reference of kind NON_NULL without ofType"},
  };
  for (const auto& c : cases) {
    JsonConverter conv;
    // The suffix closes, in order, the fields list, the type, the types list, the schema and the
    // outer object that the prefix opened.
    auto doc = conv.ParseSchema(Read(prefix + c.field + "]}]}}"));
    ASSERT_FALSE(doc) << c.field;
    EXPECT_EQ(doc.error().Text(), c.error) << c.field;
  }
}

// Takes the failure through a directive argument instead of a field argument, with an object value
// that is cut off. The returned error must keep its cause reachable through Unwrap.
TEST(ConverterTest, DefaultValueFailureWrapsTheReport) {
  JsonConverter conv;
  auto doc = conv.ParseSchema(Read(
      R"({"__schema":{"directives":[{"name":"d","args":[{"name":"x","type":{"kind":"SCALAR","name":"Int"},"defaultValue":"{a:"}]}]}})"));
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Unwrap());
  // The converter is usable again after a failure.
  auto ok = conv.ParseSchema(Read(R"({"__schema":{"types":[{"kind":"SCALAR","name":"S"}]}})"));
  ASSERT_TRUE(ok);
  // The two root nodes are the schema definition and scalar S; a larger count would mean that
  // something from the failed run was left behind.
  EXPECT_EQ(ok->RootNodes.size(), 2u);
}

// The data is built in code and never passes the JSON reader, so the converter has to apply the
// depth limit itself.
TEST(ConverterTest, LongChainsAreRefused) {
  TypeRef ref(TypeKind::SCALAR, "Int");
  // The named type is the first link and the loop adds 511 wrappers, which gives exactly 512
  // links, the longest chain allowed.
  for (int i = 1; i < kMaxTypeRefDepth; ++i) ref = TypeRef::Wrap(TypeKind::LIST, std::move(ref));
  Data data;
  FullType t = NewFullType();
  t.Kind = TypeKind::OBJECT;
  t.Name = "Q";
  Field f = NewField();
  f.Name = "f";
  // This copies the chain, so ref still has 512 links when it is wrapped once more below to make
  // 513.
  f.Type = ref;
  t.Fields->push_back(f);
  data.Schema.Types.emplace().push_back(t);
  JsonConverter conv;
  ASSERT_TRUE(conv.ParseSchema(data));
  (*(*data.Schema.Types)[0].Fields)[0].Type = TypeRef::Wrap(TypeKind::NON_NULL, ref);
  auto deep = conv.ParseSchema(data);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "failed to convert graphql schema: type reference nested deeper than 512 levels");
}

// Both the descriptions and the deprecation reason carry the text, so it is tested in each place
// where the printer has to write a string.
TEST(ConverterTest, TextsSurviveBothWays) {
  // Descriptions and reasons with quotes, backslashes, line breaks and
  // triple quotes go through conversion, printing, parsing and generation
  // unchanged.
  const std::string texts[] = {
      "plain",
      "say \"hi\" \\ back\\slash",
      "tab\there \r cr \x01 ctl",
      "line one\nline \"\"\" two\\",
      "ends in quote\n\"",
      "ends in backslash\n\\",
      "\"\"\"\"\nfour",
  };
  for (const std::string& text : texts) {
    Data data;
    FullType t = NewFullType();
    t.Kind = TypeKind::ENUM;
    t.Name = "E";
    t.Description = text;
    EnumValue v;
    v.Name = "A";
    v.Description = text;
    v.IsDeprecated = true;
    v.DeprecationReason = text;
    t.EnumValues->push_back(v);
    // Types is absent in fresh data, so emplace has to create the list before anything is pushed.
    // EnumValues needs no such step because NewFullType already made it.
    data.Schema.Types.emplace().push_back(t);
    const std::string sdl = Convert(data);
    const Data back = GenerateFrom(sdl);
    // Stops here unless exactly one type came back, since the next line indexes the list.
    ASSERT_EQ(back.Schema.Types->size(), 1u) << sdl;
    const FullType& e = (*back.Schema.Types)[0];
    EXPECT_EQ(e.Description, text) << sdl;
    EXPECT_EQ((*e.EnumValues)[0].Description, text) << sdl;
    EXPECT_EQ((*e.EnumValues)[0].DeprecationReason, text) << sdl;
  }
}

// The result has the same meaning as the input but the printer's own layout: a description ends
// with a line break, field arguments are separated by commas, and FIELD | QUERY comes out as QUERY
// | FIELD.
TEST(ConverterTest, GeneratedDataConvertsBack) {
  const std::string sdl =
      "schema {query: Query mutation: M} "
      "\"A\" scalar Int "
      "type Query implements Node {id: Int \"f\" f(a: Int = 1 b: [In!] = [{x: 1}]): [Query!]! "
      "old: Int @deprecated(reason: \"gone\")} "
      "interface Node {id: Int} "
      "type M {x: E} "
      "union U = Query | M "
      "enum E {A B @deprecated(reason: \"b\")} "
      "input In {x: Int = 2 y: [[Int]]} "
      "directive @d(x: Int = 2) on FIELD | QUERY";
  EXPECT_EQ(Convert(GenerateFrom(sdl)),
            "schema {query: Query mutation: M} "
            "\"A\"\nscalar Int "
            "type Query implements Node {id: Int \"f\"\nf(a: Int = 1, b: [In!] = [{x: 1}]): [Query!]! "
            "old: Int @deprecated(reason: \"gone\")} "
            "interface Node {id: Int} "
            "type M {x: E} "
            "union U = Query | M "
            "enum E {A B @deprecated(reason: \"b\")} "
            "input In {x: Int = 2 y: [[Int]]} "
            "directive @d(x: Int = 2) on QUERY | FIELD");
}

// The block form is chosen for "two\nlines", but not for text with an indented later line, triple
// quotes or an empty first line; those are escaped on one line. Decoding with the returned flag
// must give back the original text.
TEST(TextTest, EncodeDecode) {
  const struct {
    std::string text;
    std::string content;
    bool block;
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c", false},
      {"x\ty\x7f", "x\\ty\\u007f", false},
      {"two\nlines", "two\nlines", true},
      {"two\nlines\n  indented", "two\\nlines\\n  indented", false},
      {"two\nlines \"\"\" here", "two\\nlines \\\"\\\"\\\" here", false},
      {"\n  lead", "\\n  lead", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const StringContent s = EncodeStringContent(c.text);
    EXPECT_EQ(s.content, c.content);
    EXPECT_EQ(s.block, c.block);
    EXPECT_EQ(DecodeStringContent(s.content, s.block), c.text);
  }
  EXPECT_EQ(DecodeStringContent(R"(\q \u12 \uD800x \u{110000} \u{41})", false), "\\q \\u12 \xEF\xBF\xBDx \\u{110000} A");
}

}  // namespace
}  // namespace quorb::pkg::introspection
