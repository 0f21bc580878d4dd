/*
 * Feeds small schema texts through the parser and the combiner and checks what comes out: the
 * exact error text on a clash, or the content of the merged document. A shared helper makes each
 * text its own document, so definitions and extensions meet while documents are combined, not
 * inside one parse. One test walks a table of failing pairs; the other runs several successful
 * merges, then a single document and none.
 */
#include "gql/schema/schema_combine/schema_combine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/schema/schema_parser/schema_parser.h"

namespace quorb::gql::schema::schema_combine {
namespace {

// Parses each text as its own source ("s0", "s1", ... with service "svcN")
// and combines the documents.
Expected<ast::SchemaDocumentPtr> Combine(const std::vector<std::string>& texts) {
  std::vector<ast::SchemaDocumentPtr> docs;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Counting from 0 makes the second text s1 and svc1, the names that the positioned errors in
    // the table expect.
    auto d = schema_parser::Parse(ast::Source{"s" + std::to_string(i), "svc" + std::to_string(i), texts[i]});
    EXPECT_TRUE(d) << d.error().Text();
    docs.push_back(*d);
  }
  return CombineSchemaDocs(docs);
}

TEST(SchemaCombineTest, Clashes) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;  // error text
  };
  // A bare message means that two documents define the same name. A positioned one comes from
  // merging an extension or a second schema block and points into the second text. Columns count
  // from 1: in "extend union U = A" the value A is character 18, hence s1:1:18. The last two rows
  // differ in whether @tag is defined: a definition that is not repeatable refuses the second use,
  // no definition fails the lookup.
  const Case cases[] = {
      {{"type Query { a: Int }", "type Query { b: Int }"}, "redefined type"},
      {{"interface Node { id: ID }", "interface Node { id: ID }"}, "redefined interface"},
      {{"scalar S", "scalar S"}, "redefined scalar"},
      {{"input I { a: Int }", "input I { a: Int }"}, "redefined inputs"},
      {{"enum E { A }", "enum E { A }"}, "redefined enums"},
      {{"union U = A", "union U = A"}, "redefined unions"},
      {{"directive @d on FIELD", "directive @d on FIELD"}, "redefined directive"},
      {{"schema { query: Q }", "schema { query: R }"},
       "Schema extension overrides operation type.\n\tsubgraph:  svc1\n\tlocation:  s1:1:1\n\tattribute: query\n"},
      {{"type T { a: Int }", "extend type T {\n  a: Int }"},
       "Type extension overrides field.\n\tsubgraph:  svc1\n\tlocation:  s1:2:3\n\tattribute: T.a\n"},
      {{"interface T { a: Int }", "extend interface T { a: Int }"},
       "Interface extension overrides field.\n\tsubgraph:  svc1\n\tlocation:  s1:1:22\n\tattribute: T.a\n"},
      {{"input T { a: Int }", "extend input T { a: Int }"},
       "Input extension overrides field.\n\tsubgraph:  svc1\n\tlocation:  s1:1:18\n\tattribute: T.a\n"},
      {{"type T implements I { a: Int }", "extend type T implements I"},
       "Original type already implements interface.\n\tsubgraph:  svc1\n\tlocation:  s1:1:8\n\tattribute: I\n"},
      {{"union U = A", "extend union U = A"},
       "Union extension overrides value.\n\tsubgraph:  svc1\n\tlocation:  s1:1:18\n\tattribute: A\n"},
      {{"enum E { A }", "extend enum E { A }"},
       "Enum extension overrides value.\n\tsubgraph:  svc1\n\tlocation:  s1:1:17\n\tattribute: A\n"},
      {{"type T @tag { a: Int } directive @tag on OBJECT", "extend type T @tag"},
       "Directive is already applied.\n\tsubgraph:  svc1\n\tlocation:  s1:1:15\n\tattribute: tag\n"},
      {{"type T @tag { a: Int }", "extend type T @tag"},
       "Directive definition not found.\n\tsubgraph:  svc1\n\tlocation:  s1:1:15\n\tattribute: tag\n"},
  };
  for (const auto& c : cases) {
    auto r = Combine(c.texts);
    // A row that merges after all ends the test here, since r.error() below needs a failed result.
    // A wrong text only marks its row and the loop goes on.
    ASSERT_FALSE(r) << c.texts[0];
    EXPECT_EQ(r.error().Text(), c.want) << c.texts[0];
  }
}

TEST(SchemaCombineTest, Merges) {
  // Distinct kinds may share a name; roots from two schema blocks merge.
  auto r = Combine({"interface Node { id: ID } schema { query: Q }", "input Node { id: ID } schema { mutation: M }"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->Interfaces.Has("Node"));
  EXPECT_TRUE((*r)->Inputs.Has("Node"));
  EXPECT_EQ(*(*r)->Schema->Operations.Get("query"), "Q");
  EXPECT_EQ(*(*r)->Schema->Operations.Get("mutation"), "M");
  // The first block's position survives the merge: "interface Node { id: ID }" takes 25 characters
  // and a space follows, so schema starts at column 27.
  EXPECT_EQ((*r)->Schema->Position, (ast::Position{1, 27, "s0", "svc0"}));

  // An extension in an earlier source of a type defined in a later one.
  r = Combine({"extend type T implements I { b: Int } extend enum E { B } extend union U = B extend input In { b: Int }",
               "type T { a: Int } enum E { A } union U = A input In { a: Int }"});
  ASSERT_TRUE(r) << r.error().Text();
  const ast::Type* t = (*r)->Types.Get("T");
  // The definition from the later source becomes the base although the extension came first, so
  // the flag is off.
  EXPECT_FALSE(t->Extend);
  EXPECT_TRUE(t->Fields.Has("a"));
  EXPECT_TRUE(t->Fields.Has("b"));
  EXPECT_EQ(t->Implements, std::vector<std::string>{"I"});
  EXPECT_TRUE((*r)->Enums.Get("E")->Values.Has("B"));
  // B was the first value of its own extension and keeps index 0 in the merged union; merging does
  // not renumber values.
  EXPECT_EQ((*r)->Unions.Get("U")->Values.Get("B")->Index, 0);
  EXPECT_TRUE((*r)->Inputs.Get("In")->Fields.Has("b"));

  // The interfaces an interface extension implements are not merged.
  r = Combine({"interface N { a: Int }", "extend interface N implements M { b: Int }"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->Interfaces.Get("N")->Implements.empty());
  EXPECT_TRUE((*r)->Interfaces.Get("N")->Fields.Has("b"));

  // Two extensions of a type no source defines: the first stands for it.
  r = Combine({"extend type Foo { a: Int }", "extend type Foo { b: Int }"});
  ASSERT_TRUE(r) << r.error().Text();
  // With no definition to take its place, the merged node still counts as an extension.
  EXPECT_TRUE((*r)->Types.Get("Foo")->Extend);
  EXPECT_EQ((*r)->Types.Get("Foo")->Fields.size(), 2u);

  // A repeatable directive may be applied again.
  r = Combine({"type T @tag(n: 1) { a: Int } directive @tag repeatable on OBJECT", "extend type T @tag(n: 2)"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Types.Get("T")->Directives.Count("tag"), 2);

  // One document is returned as it is; none gives an empty document.
  auto one = schema_parser::Parse(ast::Source{"s", "", "extend type Foo { a: Int }"});
  auto same = CombineSchemaDocs({*one});
  ASSERT_TRUE(same);
  // Equal pointers show that no new document is built for a single input.
  EXPECT_EQ(same->get(), one->get());
  auto none = CombineSchemaDocs({});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Types.empty());
  // Schema is set even in an empty document, so its empty position is the sign that no schema
  // block was read.
  EXPECT_TRUE((*none)->Schema->Position.IsEmpty());
}

}  // namespace
}  // namespace quorb::gql::schema::schema_combine
