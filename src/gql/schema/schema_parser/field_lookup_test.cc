/*
 * Parses small schemas and checks which field a dotted path leads to, and which paths give no
 * field or throw. The root tests cover declared, implicit and missing operation types, and compare
 * them with the root name helper, which answers "unknown" where the lookup throws.
 */
#include <gtest/gtest.h>

#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"

namespace quorb::gql::schema::schema_parser {
namespace {

ast::SchemaDocumentPtr Doc(const std::string& text) {
  auto r = Parse(ast::Source{"schema", "", text});
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}

TEST(FieldLookupTest, Paths) {
  auto doc = Doc(
      "type Query { user: User users: [User!]! node: Node any: U me: User! }\n"
      "type User { name: String friend: User }\n"
      "interface Node { id: ID }\nunion U = User\n");
  struct Case {
    const char* path;
    const char* want;  // Label of the field, or "" for none
  };
  // Lists and non-null marks are looked through, so query.users.friend works. The walk stops at
  // node, an interface, at any, a union, and at name, whose type String is not declared as an
  // object type.
  const Case cases[] = {
      {"query", ""},
      {"query.user", "Query.user"},
      {"query.user.name", "User.name"},
      {"query.users.friend.name", "User.name"},
      {"query.me.friend", "User.friend"},
      {"query.node.id", ""},
      {"query.any.name", ""},
      {"query.user.name.x", ""},
      {"query..user", ""},
      {"query.", ""},
      {"query.missing", ""},
  };
  for (const auto& c : cases) {
    const ast::Field* f = GetFieldDefinition(*doc, c.path);
    EXPECT_EQ(f ? f->Label() : std::string(), c.want) << c.path;
  }
}

TEST(FieldLookupTest, Roots) {
  // Mutation is left out, Empty is named but not defined, and a type is really called "unknown",
  // so the helper's fallback word could be mistaken for a root.
  auto doc = Doc("schema { query: Root subscription: Empty } type Root { a: Int } type Query { b: Int } type unknown { c: Int }");
  EXPECT_EQ(GetFieldDefinition(*doc, "query.a")->Label(), "Root.a");
  // The schema block makes Root the query type, so the fields of the type named Query are out of
  // reach.
  EXPECT_EQ(GetFieldDefinition(*doc, "query.b"), nullptr);
  EXPECT_EQ(schema_utils::GetRootOperationTypeName(*doc, "query"), "Root");
  EXPECT_EQ(schema_utils::GetRootOperationTypeName(*doc, "mutation"), "unknown");
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"mutation.a", "unknown root operation: mutation"},
      {"foo.a", "unknown root operation: foo"},
      {"unknown.c", "unknown root operation: unknown"},
      {"subscription.a", "unknown root operation: subscription"},
      {"", "unknown root operation: "},
  };
  for (const auto& c : cases) {
    try {
      GetFieldDefinition(*doc, c.path);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.path;
    } catch (const FieldLookupError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A schema block that names an empty root type.
  auto empty = ast::NewSchemaDocument();
  // Set by hand, because the parser takes a root type only from a name token.
  empty->Schema->Operations.Set("query", "");
  try {
    GetFieldDefinition(*empty, "query.a");
    ADD_FAILURE();
  } catch (const FieldLookupError& e) {
    EXPECT_STREQ(e.what(), "cannot find root operation name: query");
  }
  // Implicit roots.
  auto implicit = Doc("type Query { a: Int } type Mutation { m: Int }");
  // There is no schema block here, so the root is found by its default type name.
  EXPECT_EQ(GetFieldDefinition(*implicit, "mutation.m")->Label(), "Mutation.m");
  EXPECT_EQ(schema_utils::GetRootOperationTypeName(*implicit, "query"), "Query");
  EXPECT_EQ(schema_utils::GetRootOperationTypeName(*implicit, "subscription"), "unknown");
}

}  // namespace
}  // namespace quorb::gql::schema::schema_parser
