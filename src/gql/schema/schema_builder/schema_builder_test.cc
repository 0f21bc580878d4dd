/*
 * Builds schemas end to end from small texts and compares the canonical text, the hash, the
 * GraphQL document and the introspection answer with fixed expectations. The cases cover plain
 * sources, a subgraph text, a round trip through introspection data, failing input and the nesting
 * limit. The helpers reduce a GraphQL document to sets of names, so those comparisons do not
 * depend on the order of definitions.
 */
#include "gql/schema/schema_builder/schema_builder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/log/log_test_hooks.h"
#include "pkg/introspection/data.h"

namespace quorb::gql::schema::schema_builder {
namespace {

// The input has one type only; the schema block, the scalars and both directives are filled in by
// the build. Scalars stand in name order here, not in the order in which they are added. The hash
// expected below is taken over these exact bytes, tabs included, so the two change together.
const char kWorkedExample[] =
    "schema {\n\tquery: Query\n}\n\n"
    "scalar Boolean\nscalar Float\nscalar ID\nscalar Int\nscalar String\n\n"
    "type Query {\n\ta: Int\n}\n\n"
    "directive @deprecated(\n\treason: String = \"No longer supported\"\n) on FIELD_DEFINITION | "
    "ARGUMENT_DEFINITION | ENUM_VALUE | INPUT_FIELD_DEFINITION\n\n"
    "directive @specifiedBy(\n\turl: String!\n) on SCALAR\n\n";

// Reports a failed build and returns null, because a fatal assertion cannot be used in a function
// that returns a value. Callers therefore assert the pointer before they read it.
SchemaPtr Build(const std::string& text) {
  auto r = BuildSchemaFromSources({schema_ast::Source{"schema", "", text}});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

// The object type names of Def, and its roots as "kind:Type".
std::set<std::string> DefTypeNames(const pkg::ast::Document& def) {
  std::set<std::string> out;
  for (size_t i = 0; i < def.ObjectTypeDefinitions.size(); ++i) {
    out.insert(std::string(def.ObjectTypeDefinitionNameString(static_cast<int32_t>(i))));
  }
  return out;
}
std::set<std::string> DefRoots(const pkg::ast::Document& def) {
  std::set<std::string> out;
  for (const auto& r : def.RootOperationTypeDefinitions) {
    // The operation kind is written as its number, 1 for query and 2 for mutation in the
    // expectations below, so a query root Q gives "1:Q".
    out.insert(std::to_string(static_cast<int>(r.OperationType)) + ":" +
               std::string(def.Input.ByteSlice(r.NamedType.Name)));
  }
  return out;
}

TEST(SchemaBuilderTest, WorkedExample) {
  auto s = Build("type Query { a: Int }");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Str, kWorkedExample);
  EXPECT_EQ(s->Hash, "3f96cee27ec42656894d3c7eeb323fb6");
  EXPECT_EQ(s->Source, SchemaSourceNotSet);
  EXPECT_EQ(DefTypeNames(*s->Def), std::set<std::string>{"Query"});
  EXPECT_EQ(DefRoots(*s->Def), std::set<std::string>{"1:Query"});
  auto json = libs::base::ParseJson(s->IntrospectionStr);
  ASSERT_TRUE(json);
  // The answer has "data" as its single key.
  ASSERT_EQ(json->AsObject().size(), 1u);
  ASSERT_TRUE(json->Find("data"));
  EXPECT_EQ(json->Find("data")->Find("__schema")->Find("queryType")->Find("name")->AsString(), "Query");
  EXPECT_TRUE(s->IntrospectionDoc.Schema.QueryType.has_value());
  // The answer also lists the directives every query may use, which the
  // canonical text (and so the hash) leaves out.
  std::vector<std::string> directives;
  for (const auto& d : json->Find("data")->Find("__schema")->Find("directives")->AsArray()) {
    directives.push_back(d.Find("name")->AsString());
  }
  // Compared as a list, so order counts: include and skip come before the two directives taken
  // from the canonical text.
  EXPECT_EQ(directives, (std::vector<std::string>{"include", "skip", "deprecated", "specifiedBy"}));
  EXPECT_EQ(s->Str.find("@include"), std::string::npos);

  // A second build of the same text must give the same bytes, or equal schemas would get different
  // hashes.
  auto again = Build("type Query { a: Int }");
  EXPECT_EQ(again->Str, s->Str);
  EXPECT_EQ(again->Hash, s->Hash);
}

// The schema block names only the query root, yet the type called Mutation becomes a root too.
// Types are given out of name order on purpose of comparing sets.
TEST(SchemaBuilderTest, DocAndDefAgree) {
  auto s = Build("schema { query: Q } type Q { a: A m: Int } type A { x: Int } type Mutation { m: Int } "
                 "type Z implements I { id: ID } interface I { id: ID }");
  ASSERT_TRUE(s);
  std::set<std::string> doc_names;
  for (const auto& [k, v] : s->Doc->Types) doc_names.insert(k);
  EXPECT_EQ(DefTypeNames(*s->Def), doc_names);
  EXPECT_EQ(*s->Doc->Schema->Operations.Get("mutation"), "Mutation");
  EXPECT_EQ(DefRoots(*s->Def), (std::set<std::string>{"1:Q", "2:Mutation"}));
}

TEST(SchemaBuilderTest, Failures) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // The second case spreads one type over two sources, so it fails on combining them. The third
  // text is 20 characters long, which puts the end of input at column 21.
  const Case cases[] = {
      {{"type A { a: Int }"}, "no root operations defined\n"},
      {{"type Query { a: Int }", "type Query { b: Int }"}, "redefined type"},
      {{"type Query { a: Int "},
       "Expected literal, found EOF\n\tlocation:  schema:1:21\n\n"
       "Expected :, found <Invalid>\n\tlocation:  schema:1:21\n"},
  };
  for (const auto& c : cases) {
    std::vector<schema_ast::Source> sources;
    for (const auto& t : c.texts) sources.push_back({"schema", "", t});
    auto r = BuildSchemaFromSources(sources);
    ASSERT_FALSE(r) << c.texts[0];
    EXPECT_EQ(r.error().Text(), c.want) << c.texts[0];
  }
}

TEST(SchemaBuilderTest, Subgraph) {
  const std::string sdl =
      "extend type Query { me: User } type User @key(fields: \"id\") { id: ID! name: String }";
  auto s = BuildSchemaFromSDL(sdl);
  ASSERT_TRUE(s) << s.error().Text();
  // User carries a key directive and so becomes a member of the entity union.
  EXPECT_NE((*s)->Str.find("union _Entity = User"), std::string::npos);
  EXPECT_NE((*s)->Str.find("\t_entities(representations: [_Any!]!): [_Entity]!\n"), std::string::npos);
  EXPECT_NE((*s)->Str.find("\t_service: _Service!\n"), std::string::npos);
  EXPECT_EQ((*s)->Str.find("extend "), std::string::npos);

  // The same text as plain sources keeps its extension, and no key
  // directive is defined there.
  auto plain = BuildSchemaFromSources({{"schema", "", sdl + " directive @key(fields: String) on OBJECT"}});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_NE((*plain)->Str.find("extend type Query"), std::string::npos);
}

TEST(SchemaBuilderTest, FromIntrospection) {
  libs::log::test_hooks::CaptureSink sink;
  {
    // The scoped logger ends with this block, while the sink outlives it and is read afterwards.
    libs::log::test_hooks::ScopedLogger scoped(libs::log::Config{"info", "json", true}, &sink);
    auto r = BuildSchemaFromIntrospection(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "introspection is disabled");
  }
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].second.find("no introspection doc"), std::string::npos);

  // Round trip through introspection: descriptions are dropped.
  auto first = Build("\"about\" type Query { \"a field\" a(x: Int = 1): Int b: E } enum E { X Y }");
  ASSERT_TRUE(first);
  // This data also lists include and skip, so success shows that the way back accepts them.
  auto second = BuildSchemaFromIntrospection(&first->IntrospectionDoc);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->Str.find("\"\"\""), std::string::npos);
  EXPECT_NE((*second)->Str.find("\ta(x: Int = 1): Int\n"), std::string::npos);
  EXPECT_NE((*second)->Str.find("enum E {\n\tX\n\tY\n}"), std::string::npos);
}

TEST(SchemaBuilderTest, DeepTypesFitTheGraphqlParser) {
  // The deepest reference the schema parser takes still parses as GraphQL.
  auto s = Build("type Query { a: " + std::string(128, '[') + "Int" + std::string(128, ']') + " }");
  // A record exists only if the printed text was parsed again, so this covers both parsers at 128
  // levels.
  ASSERT_TRUE(s);
  auto deeper = BuildSchemaFromSources(
      {{"schema", "", "type Query { a: " + std::string(129, '[') + "Int" + std::string(129, ']') + " }"}});
  ASSERT_FALSE(deeper);
  // The text before the brackets takes 16 columns and the 129 brackets end at column 145, so the
  // error points at the token after them.
  EXPECT_EQ(deeper.error().Text(), "nesting deeper than 128 levels\n\tlocation:  schema:1:146\n");
}

}  // namespace
}  // namespace quorb::gql::schema::schema_builder
