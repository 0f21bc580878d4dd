// The schema the pipeline's tests share: interfaces, unions, lists and all
// three root types.
#ifndef QUORB_GQL_QUERY_QUERY_PARSER_TEST_SCHEMA_H_
#define QUORB_GQL_QUERY_QUERY_PARSER_TEST_SCHEMA_H_

#include <string_view>

namespace quorb::gql::query::query_parser::fixture {

// SDL text that tests pass to BuiltSchema and then run queries against, so renaming or retyping a
// field such as me, user or friends breaks queries in other tests. The types overlap unevenly on
// purpose-built lines: Dog is in both unions, Cat only in Pet, User only in SearchResult, while
// Robot implements no interface and no field returns it. User.friends leads back to User, so
// selections can nest to any depth.
inline constexpr std::string_view kSchema = R"(
schema { query: Query mutation: Mutation subscription: Subscription }
interface Node { id: ID! }
interface Named { name: String }
type User implements Node & Named { id: ID! name: String friends(first: Int): [User!]! pet: Pet }
type Dog implements Node & Named { id: ID! name: String barks: Boolean }
type Cat implements Node & Named { id: ID! name: String meows: Boolean }
type Robot { serial: String }
union Pet = Dog | Cat
union SearchResult = User | Dog
type Query {
  me: User
  user(id: ID!): User
  node(id: ID!): Node
  pets: [Pet]
  search(text: String): [SearchResult]
  name: String
}
type Mutation { rename(name: String!): User }
type Subscription { userChanged: User }
)";

}  // namespace quorb::gql::query::query_parser::fixture

#endif  // QUORB_GQL_QUERY_QUERY_PARSER_TEST_SCHEMA_H_
