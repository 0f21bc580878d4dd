// The schema and the query reading that the package's tests share.
#ifndef QUORB_GQL_QUERY_QUERY_VALIDATOR_TEST_FIXTURE_H_
#define QUORB_GQL_QUERY_QUERY_VALIDATOR_TEST_FIXTURE_H_

#include <string_view>

#include "gql/query/query_parser/pipeline_fixture.h"

namespace quorb::gql::query::query_validator::fixture {

inline constexpr std::string_view kSchema = R"(
directive @tag(label: String, weight: Int) on FIELD | QUERY | INLINE_FRAGMENT
interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String friends(first: Int, nick: String): [User!]! pet: Pet }
type Pet implements Node { id: ID! name: String owner: User }
type Query {
  me: User
  user(name: String, id: ID, tags: [String!], limit: Int): User
  search(text: String!): [User]
  node(id: ID!): Node
}
type Mutation { rename(name: String!): User }
)";

inline const schema::schema_builder::Schema& Schema() { return query_parser::fixture::BuiltSchema(kSchema); }

// The query as the request path reads it: parsed, pruned, inlined and
// normalized.
inline query_parser::DocumentHandle Parse(std::string_view query) {
  return query_parser::fixture::PipelineDocument(query, kSchema);
}

}  // namespace quorb::gql::query::query_validator::fixture

#endif  // QUORB_GQL_QUERY_QUERY_VALIDATOR_TEST_FIXTURE_H_
