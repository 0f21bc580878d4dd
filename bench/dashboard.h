// The schema and the ~1 KB client query that the engine benchmarks run:
// two fragments, variables, arguments of every kind, nesting, a deprecated
// field; and the objects of answers to it.
#ifndef QUORB_BENCH_DASHBOARD_H_
#define QUORB_BENCH_DASHBOARD_H_

#include <string>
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

// A user and a post as the answer lists them.
inline std::string UserJson(int i) {
  return "{\"id\":\"u" + std::to_string(i) + "\",\"login\":\"user" + std::to_string(i) +
         "\",\"name\":\"User Number " + std::to_string(i) + "\",\"avatar\":\"https://img.example.invalid/" +
         std::to_string(i) + ".png\",\"bio\":\"Writes about graphs and things.\"}";
}

inline std::string PostJson(int i) {
  return "{\"id\":\"p" + std::to_string(i) + "\",\"title\":\"Post title " + std::to_string(i) +
         "\",\"createdAt\":\"2024-05-0" + std::to_string(i % 9 + 1) + "T10:00:00Z\",\"likes\":" +
         std::to_string(i * 7) + ",\"tags\":[\"graphql\",\"api\"],\"author\":{\"id\":\"u1\",\"login\":\"user1\"}";
}

// ~2.5 KB of data for the query: the viewer, two followers, two posts with
// a comment each, four feed edges.
inline std::string KitchenAnswer() {
  const auto open = [](const std::string& object) { return object.substr(0, object.size() - 1); };
  std::string r = "{\"data\":{\"viewer\":" + open(UserJson(1)) + ",\"followers\":[" + UserJson(10) + "," +
                  UserJson(11) + "],\"posts\":[";
  for (int i = 0; i < 2; ++i) {
    r += (i ? "," : "") + PostJson(i) +
         ",\"comments\":[{\"id\":\"c1\",\"text\":\"Nice one\",\"createdAt\":\"2024-05-02\",\"author\":{\"login\":\"x\"}}]}";
  }
  r += "]},\"feed\":{\"edges\":[";
  for (int i = 0; i < 4; ++i) {
    r += (i ? "," : "") + std::string("{\"cursor\":\"c") + std::to_string(i) + "\",\"node\":" + PostJson(20 + i) +
         ",\"author\":" + open(UserJson(30 + i)) + ",\"location\":\"Berlin\"}}}";
  }
  r += "],\"pageInfo\":{\"hasNextPage\":true,\"endCursor\":\"c2\"}},\"legacyFeed\":[{\"id\":\"p1\",\"title\":\"t\"}],";
  r += "\"recent\":[{\"id\":\"p2\",\"title\":\"t\",\"likes\":3,\"tags\":[\"a\"]}]}}";
  return r;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_DASHBOARD_H_
