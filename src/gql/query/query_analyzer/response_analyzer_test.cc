#include "gql/query/query_analyzer/response_analyzer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_analyzer {
namespace {

constexpr std::string_view kResponseSchema = R"(
interface Node { id: ID! }
type User implements Node { id: ID! name: String tags: [String] friends: [User!]! }
type Query { me: User users: [User] node(id: ID!): Node tags: [String] }
)";

RequestVisitorOutput Request(std::string_view query, std::string_view sdl = kResponseSchema) {
  auto doc = query_parser::fixture::PipelineDocument(query, sdl);
  pkg::operationreport::Report report;
  RequestVisitorOutput out = AnalyzeRequest("", *doc, *query_parser::fixture::BuiltSchema(sdl).Doc, nullptr, &report);
  if (report.HasErrors()) throw std::runtime_error(report.Error());
  return out;
}

template <class Map>
void DumpMap(std::string& s, std::string_view label, const Map& m) {
  s += " |";
  s += label;
  for (const auto& [k, v] : m) s += " " + k + "=" + std::to_string(v);
}

std::string DumpResponse(const ResponseVisitorOutput& o) {
  std::string s = "errors=" + std::to_string(o.ErrorCount) + " total=" + std::to_string(o.Metric.TypeCountTotal);
  DumpMap(s, "types", o.Metric.TypeCounts);
  DumpMap(s, "fields", o.Metric.FieldCounts);
  DumpMap(s, "paths", o.Metric.PathCounts);
  DumpMap(s, "ftime", o.Metric.FieldTime);
  DumpMap(s, "ptime", o.Metric.PathTime);
  return s;
}

struct ResponseCase {
  std::string_view name;
  std::string_view query;
  std::string_view body;
  std::string_view want;
};

TEST(AnalyzeResponseTest, DataPass) {
  const ResponseCase cases[] = {
      {"root object counts without a field pair", "{ me { id } }", R"({"data":{"me":{"id":"1"}}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=1 |paths query=1 query.me=1 "
       "query.me.id=1 |ftime |ptime"},
      {"each object of a list counts, the list does not", "{ users { id } }",
       R"({"data":{"users":[{"id":1},{"id":2},{"id":3}]}})",
       "errors=0 total=4 |types Query=1 User=3 |fields Query:users=3 User:id=3 |paths query=1 query.users=3 "
       "query.users.id=3 |ftime |ptime"},
      {"a list of scalars counts its first element", "{ tags }", R"({"data":{"tags":["a","b","c"]}})",
       "errors=0 total=1 |types Query=1 |fields Query:tags=1 |paths query=1 query.tags=1 |ftime |ptime"},
      {"a list of empty objects counts the first", "{ users { id } }", R"({"data":{"users":[{},{}]}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:users=1 |paths query=1 query.users=1 |ftime |ptime"},
      {"an empty list counts nothing", "{ users { id } }", R"({"data":{"users":[]}})",
       "errors=0 total=1 |types Query=1 |fields |paths query=1 |ftime |ptime"},
      {"aliases are found under the alias, counted under the name", "{ a: me { b: name } }",
       R"({"data":{"a":{"b":"x"}}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:name=1 |paths query=1 query.me=1 "
       "query.me.name=1 |ftime |ptime"},
      {"positions of one field under two aliases add up under its name", "{ a: me { id } b: me { id name } }",
       R"({"data":{"a":{"id":"1"},"b":{"id":"1","name":"n"}}})",
       "errors=0 total=3 |types Query=1 User=2 |fields Query:me=2 User:id=2 User:name=1 |paths query=1 "
       "query.me=2 query.me.id=2 query.me.name=1 |ftime |ptime"},
      {"null counts like a value", "{ me { id } }", R"({"data":{"me":null}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 |paths query=1 query.me=1 |ftime |ptime"},
      {"two error entries with messages", "{ me { id } }",
       R"({"errors":[{"message":"a"},{"message":"b","path":["me"]}],"data":null})",
       "errors=2 total=1 |types Query=1 |fields |paths query=1 |ftime |ptime"},
      {"an empty error list counts one", "{ me { id } }", R"({"errors":[]})",
       "errors=1 total=0 |types |fields |paths |ftime |ptime"},
      {"null errors count one", "{ me { id } }", R"({"errors":null,"data":{}})",
       "errors=1 total=1 |types Query=1 |fields |paths query=1 |ftime |ptime"},
      {"error texts count once", "{ me { id } }", R"({"errors":["a","b"]})",
       "errors=1 total=0 |types |fields |paths |ftime |ptime"},
      {"errors inside data are data", "{ me { id } }", R"({"data":{"errors":[{"message":"x"}]}})",
       "errors=0 total=1 |types Query=1 |fields |paths query=1 |ftime |ptime"},
      {"a text that reads like a list is a value", "{ me { name tags } }",
       R"({"data":{"me":{"name":"[draft]","tags":["[a]","[b]"]}}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:name=1 User:tags=1 |paths query=1 "
       "query.me=1 query.me.name=1 query.me.tags=1 |ftime |ptime"},
      {"nested lists of objects", "{ users { friends { id } } }",
       R"({"data":{"users":[{"friends":[{"id":1},{"id":2}]},{"friends":[{"id":3}]}]}})",
       "errors=0 total=6 |types Query=1 User=5 |fields Query:users=2 User:friends=3 User:id=3 |paths query=1 "
       "query.users=2 query.users.friends=3 query.users.friends.id=3 |ftime |ptime"},
      {"members the request did not ask for", "{ me { id } }",
       R"({"data":{"me":{"id":"1","extra":{"id":2},"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx":[1,2]}}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=1 |paths query=1 query.me=1 "
       "query.me.id=1 |ftime |ptime"},
      {"not JSON: what was recognised counts", "{ me { id } }", R"({"data":{"me":{"id":"1"},)",
       "errors=0 total=1 |types User=1 |fields Query:me=1 User:id=1 |paths query.me=1 query.me.id=1 |ftime |ptime"},
      // Positions are left out of keys, also outermost ones.
      {"outermost list", "{ me { id } }", R"([{"data":{}}])",
       "errors=0 total=1 |types Query=1 |fields |paths query=1 |ftime |ptime"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DumpResponse(AnalyzeResponse(Request(c.query), c.body)), c.want);
  }
}

TEST(AnalyzeResponseTest, TracingPass) {
  const ResponseCase cases[] = {
      {"positions of one list field share a key; the time is the mean", "{ users { id } }",
       R"({"data":{"users":[]},"extensions":{"tracing":{"version":1,"duration":1000,"execution":{"resolvers":[
         {"path":["users"],"parentType":"Query","fieldName":"users","returnType":"[User]","duration":400},
         {"path":["users",0,"id"],"parentType":"User","fieldName":"id","duration":100},
         {"path":["users",1,"id"],"parentType":"User","fieldName":"id","duration":51}]}}}})",
       "errors=0 total=1 |types Query=1 |fields |paths query=1 |ftime Query:users=400 User:id=75 |ptime "
       "query=1000 query.users=400 query.users.id=75"},
      {"a running pairwise mean, rounded toward zero", "{ me { id } }",
       R"({"extensions":{"tracing":{"duration":9,"execution":{"resolvers":[
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":-3},
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":0},
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":5}]}}}})",
       "errors=0 total=0 |types |fields |paths |ftime Query:me=2 |ptime query=9 query.me=2"},
      {"means of large times do not overflow", "{ me { id } }",
       R"({"extensions":{"tracing":{"execution":{"resolvers":[
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":9223372036854775807},
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":9223372036854775805},
         {"path":[],"parentType":"","fieldName":"","duration":-9223372036854775808},
         {"path":[],"parentType":"","fieldName":"","duration":-9223372036854775807}]}}}})",
       "errors=0 total=0 |types |fields |paths |ftime :=-9223372036854775807 "
       "Query:me=9223372036854775806 |ptime query=-6917529027641081855 query.me=9223372036854775806"},
      {"member names in any case; other kinds skipped", "{ me { id } }",
       R"({"Extensions":{"TRACING":{"Duration":7,"execution":{"Resolvers":[
         {"PATH":["me",true,"id"],"parentType":5,"FieldName":"id","duration":1.5},
         {"path":["me"],"parenttype":"Query","fieldname":"me","duration":"3"}]}}}})",
       "errors=0 total=0 |types |fields |paths |ftime :id=0 Query:me=0 |ptime query=7 query.me=0 query.me.id=0"},
      {"a later member replaces an earlier one", "{ me { id } }",
       R"({"extensions":{"tracing":{"duration":1,"execution":{"resolvers":[
         {"path":["x"],"parentType":"Q","fieldName":"x","duration":1}]}},
         "tracing":{"duration":2,"execution":{"resolvers":[
         {"path":["me"],"parentType":"Query","fieldName":"me","duration":4}]}}}})",
       "errors=0 total=0 |types |fields |paths |ftime Query:me=4 |ptime query=2 query.me=4"},
      {"tracing null", "{ me { id } }", R"({"extensions":{"tracing":null}})",
       "errors=0 total=0 |types |fields |paths |ftime |ptime"},
      {"no tracing member", "{ me { id } }", R"({"extensions":{"cost":{"duration":5}}})",
       "errors=0 total=0 |types |fields |paths |ftime |ptime"},
      {"a body that is not JSON yields no times", "{ me { id } }",
       R"({"data":{"me":{"id":"1"}},"extensions":{"tracing":{"duration":5}})",
       "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=1 |paths query=1 query.me=1 "
       "query.me.id=1 |ftime |ptime"},
      {"an escaped member name is read", "{ me { id } }",
       R"({"ext\u0065nsions":{"tracing":{"duration":3}}})",
       "errors=0 total=0 |types |fields |paths |ftime |ptime query=3"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DumpResponse(AnalyzeResponse(Request(c.query), c.body)), c.want);
  }
}

TEST(AnalyzeResponseTest, RootTypeNamedInSchemaDefinition) {
  constexpr std::string_view sdl = "schema { query: RootQuery } type RootQuery { hello: String }";
  const ResponseVisitorOutput out = AnalyzeResponse(
      Request("{ hello }", sdl),
      R"({"data":{"hello":"hi"},"extensions":{"tracing":{"duration":10,"execution":{"resolvers":[)"
      R"({"path":["hello"],"parentType":"RootQuery","fieldName":"hello","duration":4}]}}}})");
  EXPECT_EQ(DumpResponse(out),
            "errors=0 total=1 |types RootQuery=1 |fields RootQuery:hello=1 |paths query=1 query.hello=1 |ftime "
            "RootQuery:hello=4 |ptime rootquery=10 rootquery.hello=4");
}

// Deep bodies on a host-sized stack: the data pass counts what ended before
// the nesting bound, and the tracing pass reads nothing.
TEST(AnalyzeResponseTest, DeepBodyOnHostStack) {
  const RequestVisitorOutput request = Request("{ me { id } }");
  std::string body = R"({"errors":[],"extensions":)";
  for (int i = 0; i < 3000; ++i) body += R"({"tracing":[)";
  ResponseVisitorOutput out;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] { out = AnalyzeResponse(request, body); }));
  EXPECT_EQ(DumpResponse(out), "errors=1 total=0 |types |fields |paths |ftime |ptime");
}

// Every value of a long list of scalars is read, and counted once.
TEST(AnalyzeResponseTest, LongScalarListUnderDeepNames) {
  const RequestVisitorOutput request = Request("{ me { tags } }");
  std::string body = R"({"data":{"me":{"tags":[)";
  for (int i = 0; i < 100000; ++i) body += i ? ",\"t\"" : "\"t\"";
  body += "]}}}";
  EXPECT_EQ(DumpResponse(AnalyzeResponse(request, body)),
            "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:tags=1 |paths query=1 query.me=1 "
            "query.me.tags=1 |ftime |ptime");
}

// Threads analyse at once, each with its own per-thread buffers, bodies of
// different shapes against one request output.
TEST(AnalyzeResponseTest, ManyThreads) {
  const RequestVisitorOutput request = Request("{ a: me { b: name } users { friends { id } } }");
  const std::vector<std::string> bodies = {
      R"({"data":{"a":{"b":"x"},"users":[{"friends":[{"id":1},{"id":2}]}]}})",
      R"({"errors":[{"message":"m"}],"data":{"users":[]}})",
      R"({"data":{"a":null},"extensions":{"tracing":{"duration":8,"execution":{"resolvers":[{"path":["a"],"parentType":"Query","fieldName":"me","duration":3}]}}}})",
  };
  std::vector<std::string> want;
  for (const std::string& body : bodies) want.push_back(DumpResponse(AnalyzeResponse(request, body)));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const size_t k = static_cast<size_t>(t + i) % bodies.size();
        if (DumpResponse(AnalyzeResponse(request, bodies[k])) != want[k]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
