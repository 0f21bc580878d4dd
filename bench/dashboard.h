// The schema and the ~1 KB client query that the engine benchmarks run:
// two fragments, variables, arguments of every kind, nesting, a deprecated
// field.
#ifndef QUORB_BENCH_DASHBOARD_H_
#define QUORB_BENCH_DASHBOARD_H_

#include <string_view>

namespace quorb::bench {

inline constexpr std::string_view kDashboardSchema = R"(interface Node { id: ID! }
enum Sort { NEWEST OLDEST TOP }
input PostFilter { tag: String authorId: ID since: String }
type Query {
  viewer: User
  user(id: ID!): User
  search(text: String!, first: Int = 10, sort: Sort): [Post]
  node(id: ID!): Node
  legacyFeed: [Post] @deprecated(reason: "use feed")
  feed(first: Int, after: String, filter: PostFilter): PostConnection
}
type User implements Node { id: ID! login: String name: String email: String avatar(size: Int): String
  followers(first: Int): [User] posts(first: Int, sort: Sort): [Post] bio: String location: String }
type Post implements Node { id: ID! title: String body: String createdAt: String author: User
  comments(first: Int): [Comment] tags: [String] likes: Int }
type Comment implements Node { id: ID! text: String author: User createdAt: String }
type PostConnection { edges: [PostEdge] pageInfo: PageInfo }
type PostEdge { cursor: String node: Post }
type PageInfo { hasNextPage: Boolean endCursor: String }
)";

inline constexpr std::string_view kDashboardQuery = R"(query Dashboard($first: Int!, $after: String, $tag: String, $size: Int = 64) {
  viewer {
    ...UserCard
    email
    followers(first: 5) { ...UserCard }
    posts(first: $first, sort: NEWEST) { ...PostSummary comments(first: 3) { id text createdAt author { login } } }
  }
  feed(first: $first, after: $after, filter: { tag: $tag, since: "2024-01-01" }) {
    edges { cursor node { ...PostSummary author { ...UserCard location } } }
    pageInfo { hasNextPage endCursor }
  }
  legacyFeed { id title }
  recent: search(text: "graphql security", first: 3, sort: TOP) { id title likes tags }
}
fragment UserCard on User { id login name avatar(size: $size) bio }
fragment PostSummary on Post { id title createdAt likes tags author { id login } }
)";

}  // namespace quorb::bench

#endif  // QUORB_BENCH_DASHBOARD_H_
