/*
 * Pins the observable behaviour of the schema document's types: how the keyed collections order
 * and replace entries, how a type reference prints itself, and the exact bytes of the JSON form.
 * The JSON test writes a document, parses the text and reads it into a second document, so writing
 * and reading are checked against each other as well as against a literal. The last test feeds the
 * reader malformed shapes and compares whole error texts, so a change of wording fails too.
 */
#include "gql/schema/schema_ast/schema_ast.h"

#include <gtest/gtest.h>

#include "libs/base/json_value.h"

namespace quorb::gql::schema::schema_ast {
namespace {

TEST(SchemaAstTest, Views) {
  ScalarMap scalars;
  EXPECT_TRUE(scalars.Ordered().empty());
  // Added as B, a, A, the names come back as A, B, a: byte order puts capitals before small
  // letters. Insertion order or a case-insensitive sort would fail here.
  for (const char* n : {"B", "a", "A"}) {
    auto s = std::make_shared<Scalar>();
    s->Name = n;
    scalars.Add(s);
  }
  auto ordered = scalars.Ordered();
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].Key, "A");
  EXPECT_EQ(ordered[1].Key, "B");
  EXPECT_EQ(ordered[2].Key, "a");

  UnionValueMap members;
  members.Add(std::string_view("A"));
  EXPECT_EQ(members.Get("A")->Index, 0);
  EXPECT_EQ(members.Get("A")->Position, PositionBuiltIn());
  EXPECT_EQ(members.Get("A")->Position.File, "builtin");
  // Adding a known name leaves one member, now with Index 1 instead of 0. An Index therefore does
  // not tell how many members precede it.
  members.Add(std::string_view("A"));
  EXPECT_EQ(members.size(), 1u);
  EXPECT_EQ(members.Get("A")->Index, 1);

  DirectiveList list;
  for (const char* n : {"a", "b", "a"}) {
    auto d = std::make_shared<Directive>();
    d->Name = n;
    // The suffix is the list's size before the push, which gives a0, b1 and a2. It tells the two
    // directives named a apart: Get must return the first, while Count sees both.
    d->Location = std::string(n) + std::to_string(list.size());
    list.push_back(d);
  }
  EXPECT_EQ(list.Get("a")->Location, "a0");
  EXPECT_EQ(list.Count("a"), 2);
  EXPECT_FALSE(list.Has("c"));
}

TEST(SchemaAstTest, TypeDefinitionText) {
  // Each level carries its own mark: the outer list and the ID are required, the list between them
  // is not.
  TypeDefinition t;
  t.Required = true;
  t.List = std::make_shared<TypeDefinition>();
  t.List->List = std::make_shared<TypeDefinition>();
  t.List->List->TypeName = "ID";
  t.List->List->Required = true;
  EXPECT_EQ(t.String(), "[[ID!]]!");
  EXPECT_EQ(t.Name(), "ID");
}

TEST(SchemaAstTest, JsonForm) {
  auto doc = NewSchemaDocument();
  std::string out;
  doc->MarshalGQL(out);
  EXPECT_EQ(out,
            "{\"Schema\":{\"Extend\":false,\"Description\":null,\"Operations\":{}},\"Scalars\":{},\"Types\":{},"
            "\"Inputs\":{},\"Interfaces\":{},\"DirectiveDefinitions\":{},\"Enums\":{},\"Unions\":{}}\n");

  auto type = std::make_shared<Type>();
  // The angle brackets, and the ampersand further down, exercise escaping, which applies to object
  // keys as well as to values.
  type->Name = "Q<>";
  auto f = std::make_shared<Field>();
  f->Name = "a";
  f->Parent = "Q<>";
  // Add leaves the Index alone: this is the only field, yet the output shows 1.
  f->Index = 1;
  f->Type.Required = true;
  f->Type.List = std::make_shared<TypeDefinition>();
  f->Type.List->TypeName = "Int";
  type->Fields.Add(f);
  auto d = std::make_shared<Directive>();
  d->Name = "tag";
  d->Location = "OBJECT";
  DirectiveArgument arg;
  arg.Name = "name";
  arg.Value.Generic = libs::base::JsonValue("x&y");
  arg.Value.Str = "\"x&y\"";
  d->Args.Set("name", arg);
  type->Directives.push_back(d);
  doc->Types.Add(type);
  doc->Schema->Operations.Set("query", "Q<>");
  out.clear();
  doc->MarshalGQL(out);
  EXPECT_EQ(out,
            "{\"Schema\":{\"Extend\":false,\"Description\":null,\"Operations\":{\"query\":\"Q\\u003c\\u003e\"}},"
            "\"Scalars\":{},\"Types\":{\"Q\\u003c\\u003e\":{\"Name\":\"Q\\u003c\\u003e\",\"Description\":null,"
            "\"Extend\":false,\"Fields\":{\"a\":{\"Name\":\"a\",\"Parent\":\"Q\\u003c\\u003e\",\"Description\":null,"
            "\"Type\":{\"TypeName\":\"\",\"List\":{\"TypeName\":\"Int\",\"Required\":false},\"Required\":true},"
            "\"DefaultValue\":null,\"Index\":1}},\"Implements\":null,\"Directives\":[{\"Name\":\"tag\",\"Args\":"
            "{\"name\":{\"Name\":\"name\",\"Description\":null,\"TypeName\":\"\",\"Value\":{\"Value\":"
            "\"x\\u0026y\",\"Str\":\"\\\"x\\u0026y\\\"\"},\"Index\":0}},\"Location\":\"OBJECT\"}]}},"
            "\"Inputs\":{},\"Interfaces\":{},\"DirectiveDefinitions\":{},\"Enums\":{},\"Unions\":{}}\n");

  // The JSON form reads back into the same document.
  auto parsed = libs::base::ParseJson(out);
  ASSERT_TRUE(parsed);
  SchemaDocument back;
  // The returned error tests true on failure, so false means the document was read.
  ASSERT_FALSE(back.UnmarshalGQL(*parsed));
  std::string again;
  back.MarshalGQL(again);
  EXPECT_EQ(again, out);
}

TEST(SchemaAstTest, UnmarshalRefusesBadShapes) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A message names the offending member without the path to it: a bad Name inside type A is
  // reported as Name alone.
  const Case cases[] = {
      {"[]", "schema document: document: expected an object"},
      {"{\"Types\":{\"A\":{\"Name\":1}}}", "schema document: Name: expected a string"},
      {"{\"Types\":{\"A\":{\"Fields\":{\"f\":{\"Index\":1.5}}}}}", "schema document: Index: expected an integer"},
      {"{\"Scalars\":[]}", "schema document: Scalars: expected an object"},
  };
  for (const auto& c : cases) {
    auto v = libs::base::ParseJson(c.json);
    ASSERT_TRUE(v);
    SchemaDocument doc;
    auto err = doc.UnmarshalGQL(*v);
    EXPECT_EQ(err.Text(), c.message) << c.json;
  }
  // Type references nest at most kMaxNestingDepth levels.
  std::string deep = "{\"Types\":{\"A\":{\"Fields\":{\"f\":{\"Type\":";
  for (int i = 0; i < 200; ++i) deep += "{\"List\":";
  deep += "{}";
  deep += std::string(200, '}') + "}}}}}";
  auto v = libs::base::ParseJson(deep);
  // The JSON parser has to accept this depth, so that the refusal below comes from UnmarshalGQL.
  ASSERT_TRUE(v) << v.error().Text();
  SchemaDocument doc;
  EXPECT_EQ(doc.UnmarshalGQL(*v).Text(), "schema document: Type: nesting too deep");
}

}  // namespace
}  // namespace quorb::gql::schema::schema_ast
