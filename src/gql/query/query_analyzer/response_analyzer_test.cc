#include "gql/query/query_analyzer/response_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "libs/jsonw/jsonw.h"
#include "libs/jsonw/walk.h"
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

// The data pass worked out the plain way, as its contract reads: every
// value's key text joined from the names of its walk path, compared with
// the previous value's (the key before the first value is the empty one),
// "errors" counted, others looked up in the request's map.
struct PlainCounts {
  int32_t errors = 0;
  int64_t total = 0;
  std::map<std::string, int64_t> types, fields, paths;
};

PlainCounts PlainCount(const RequestVisitorOutput& request, std::string_view body) {
  PlainCounts out;
  std::string previous;
  (void)libs::jsonw::Walk(body, [&](libs::jsonw::WalkObject& obj) {
    std::string key;
    int names = 0;
    for (const libs::jsonw::Segment& seg : obj.Keys) {
      if (seg.kind != libs::jsonw::Segment::Kind::kName) continue;
      if (names++ > 0) key += '.';
      key += seg.name;
    }
    if (key == previous) return;
    previous = key;
    if (key == "errors") {
      ++out.errors;
      return;
    }
    const bool is_array = obj.Val.size() >= 2 && obj.Val.front() == '[' && obj.Val.back() == ']' &&
                          !(obj.ValStart > 0 && body[static_cast<size_t>(obj.ValStart) - 1] == '"');
    const typeInfo* info = request.PathTypeMap.Find(key);
    if (info == nullptr || is_array) return;
    ++out.paths[std::string(info->TypePath)];
    if (!info->ParentTypeName.empty()) {
      ++out.fields[std::string(info->ParentTypeName) + ":" + std::string(info->FieldName)];
    }
    if (!info->IsScalar) {
      ++out.types[std::string(info->TypeName)];
      ++out.total;
    }
  });
  return out;
}

std::string DumpPlain(const PlainCounts& c) {
  std::string s = "errors=" + std::to_string(c.errors) + " total=" + std::to_string(c.total);
  DumpMap(s, "types", c.types);
  DumpMap(s, "fields", c.fields);
  DumpMap(s, "paths", c.paths);
  return s;
}

std::string DumpCounts(const ResponseCounts& c) {
  std::string s = "errors=" + std::to_string(c.ErrorCount) + " total=" + std::to_string(c.TypeCountTotal);
  const auto dump = [&s](std::string_view label, std::span<const CountEntry> entries) {
    s += " |";
    s += label;
    for (const CountEntry& e : entries) s += " " + std::string(e.Key) + "=" + std::to_string(e.Count);
  };
  dump("types", c.TypeCounts);
  dump("fields", c.FieldCounts);
  dump("paths", c.PathCounts);
  return s;
}

// Random bodies: members named as the requests' keys and a few others
// (dotted, empty, escaped), values of every kind, blanks between tokens
// now and then. splitmix64, so that every run sees the same bodies.
class BodyMaker {
 public:
  // `blanks`: blanks between tokens now and then; without, compact text.
  explicit BodyMaker(uint64_t seed, bool blanks = true) : state_(seed), blanks_(blanks) {}

  std::string Body() {
    std::string s;
    Blanks(s);
    s += '{';
    const size_t members = 1 + Below(4);
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) s += ',';
      Blanks(s);
      static constexpr std::string_view kRoot[] = {"data", "data", "data", "data", "errors", "errors",
                                                   "extensions", "x", "Extensions", "da\\u0074a"};
      Member(s, kRoot[Below(std::size(kRoot))], 0);
    }
    Blanks(s);
    s += '}';
    Blanks(s);
    return s;
  }

  // `body` with one fault: cut short, or a byte replaced by one that moves
  // a walk.
  std::string Broken(const std::string& body) {
    std::string s = body;
    const size_t at = Below(s.size());
    if (Below(2) == 0) {
      s.resize(at);
    } else {
      static constexpr std::string_view kBytes = "{}[],:\"\\ 0tx.";
      s[at] = kBytes[Below(kBytes.size())];
    }
    return s;
  }

  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  void Blanks(std::string& s) {
    if (blanks_ && Below(4) == 0) s += Below(2) == 0 ? " " : "\n  ";
  }

  void Member(std::string& s, std::string_view name, int depth) {
    s += '"';
    s += name;
    s += '"';
    Blanks(s);
    s += ':';
    Blanks(s);
    Value(s, name, depth + 1);
  }

  // A member name for an object under `parent`: mostly one that the
  // requests have there, now and then any.
  std::string_view Name(std::string_view parent) {
    static constexpr std::string_view kUnderData[] = {"me", "users", "a", "node", "tags"};
    static constexpr std::string_view kUnderObject[] = {"id", "name", "tags", "friends", "b"};
    static constexpr std::string_view kAny[] = {"me", "users", "a", "b", "id", "name", "tags", "friends", "node",
                                                "me.id", "users.friends", "", "x", "errors", "message", "tracing",
                                                "duration", "data"};
    if (Below(4) == 0) return kAny[Below(std::size(kAny))];
    if (parent == "data") return kUnderData[Below(std::size(kUnderData))];
    return kUnderObject[Below(std::size(kUnderObject))];
  }

  void Value(std::string& s, std::string_view parent, int depth) {
    static constexpr std::string_view kScalars[] = {"\"v\"", "\"[draft]\"", "\"a\\\"b\"", "\"\\\\\"", "12",
                                                    "-3.5e+2", "true", "false", "null", "\"\""};
    // Members that the requests select into hold objects or lists of them
    // mostly.
    static constexpr std::string_view kHoldObjects[] = {"data", "me", "users", "a", "node", "friends"};
    const bool holds_objects = std::find(std::begin(kHoldObjects), std::end(kHoldObjects), parent) != std::end(kHoldObjects);
    size_t kind = Below(5);
    if (holds_objects) kind = Below(10) < 6 ? 0 : Below(5);
    if (depth > 6) kind = 2;
    if (kind == 0) {
      s += '{';
      const size_t members = Below(5);
      for (size_t i = 0; i < members; ++i) {
        if (i > 0) s += ',';
        Blanks(s);
        Member(s, Name(parent), depth);
      }
      Blanks(s);
      s += '}';
    } else if (kind == 1) {
      s += '[';
      const size_t elements = Below(4);
      for (size_t i = 0; i < elements; ++i) {
        if (i > 0) s += ',';
        Blanks(s);
        Value(s, parent, depth + 1);
      }
      Blanks(s);
      s += ']';
    } else {
      s += kScalars[Below(std::size(kScalars))];
    }
  }

  uint64_t state_;
  bool blanks_;
};

// The counts made by the analysis agree with the plain reading on every
// body: well formed ones of many shapes, and the same with a fault, which
// the walk reads as far as it can. One output is measured again for each
// request in turn, so that counts made against an output measured before
// cannot pass for the new one's.
TEST(CountResponseTest, AgreesWithThePlainReading) {
  constexpr std::string_view kQueries[] = {
      "{ me { id name tags friends { id name } } users { id friends { id } } tags }",
      "{ a: me { b: name } users { friends { id } } node(id: 1) { id ... on User { friends { name } } } }",
      "{ me { id } }",
  };
  std::vector<std::string> bodies = {
      R"({"data":{"me":{"id":"1"}}})",
      R"({"data":{"me.id":1,"me":{"id":2}}})",
      R"({"data":{"":{"":1}},"":2})",
      R"([{"data":{"me":{"id":"1"}}}])",
      R"([[1,2],{"errors":[]}])",
      R"({"errors":[{},{}],"data":{"users":[{},{"id":1},{}]}})",
      R"({"data":{"users":[[{"id":1}],[{"id":2},{"id":3}]]}})",
      R"({"data":{"me":{"id":"1"},)",
      "{\"data\" : {\"me\" :\n {\"id\" : 1 , \"name\" : \"n\"} } }",
      R"({"data":{"me":{"id":tru e}}})",
      R"({"data":{"me":{"id":1"x"}}})",
      R"({"data":{"me":{"id":1}}} trailing)",
      // Text the strict form lets through byte by byte though it is no
      // JSON: escapes, control bytes and words that mean nothing.
      R"({"data":{"me":{"id":"\x","name":"\u00"},"users":[{"id":nul},{"id":--1.2.3e}]}})",
      "{\"data\":{\"me\":{\"id\":\"a\tb\x01\xff\",\"name\":1}}}",
      R"({"data":{"me":{"i\d":1,"name":{}}}})",
  };
  for (const size_t depth : {998, 999, 1000, 1001}) {
    std::string deep = R"({"data":{"users":)";
    for (size_t i = 2; i < depth; ++i) deep += '[';
    deep += R"({"id":1})";
    for (size_t i = 2; i < depth; ++i) deep += ']';
    deep += "}}";
    bodies.push_back(std::move(deep));
  }
  BodyMaker maker(38);
  for (int i = 0; i < 3000; ++i) {
    std::string body = maker.Body();
    bodies.push_back(maker.Broken(body));
    bodies.push_back(std::move(body));
  }
  RequestVisitorOutput out;
  size_t compared = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string_view query : kQueries) {
      const auto doc = query_parser::fixture::PipelineDocument(query, kResponseSchema);
      pkg::operationreport::Report report;
      AnalyzeRequest("", *doc, *query_parser::fixture::BuiltSchema(kResponseSchema).Doc, nullptr, &report, out);
      ASSERT_FALSE(report.HasErrors()) << report.Error();
      for (const std::string& body : bodies) {
        ASSERT_EQ(DumpCounts(CountResponse(out, body)), DumpPlain(PlainCount(out, body))) << query << "\n" << body;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 2 * std::size(kQueries) * bodies.size());
}

// Member names of every length up to past two words, each counted only
// under its own key: in one object in the request's order and the other
// way round, alone (also where fewer than eight bytes of the body follow
// the name), and with any one byte changed.
TEST(CountResponseTest, NamesOfEveryLengthMatchOnlyThemselves) {
  constexpr std::string_view kLetters = "abcdefghijklmnopq";
  std::string query = "{ me {";
  std::vector<std::string> names;
  for (size_t n = 1; n <= kLetters.size(); ++n) {
    names.emplace_back(kLetters.substr(0, n));
    query += " " + names.back() + ": id";
  }
  query += " } }";
  const RequestVisitorOutput request = Request(query);
  const auto object = [](const std::vector<std::string>& members) {
    std::string s = R"({"data":{"me":{)";
    for (size_t i = 0; i < members.size(); ++i) s += (i > 0 ? "," : "") + ("\"" + members[i] + "\":1");
    return s + "}}}";
  };
  std::vector<std::string> bodies = {object(names), object({names.rbegin(), names.rend()})};
  for (const std::string& name : names) {
    bodies.push_back(object({name}));
    for (size_t k = 0; k < name.size(); ++k) {
      std::string changed = name;
      changed[k] = 'Z';
      // "x" between: a name taken for the other would count twice.
      bodies.push_back(object({changed, "x", name}));
    }
  }
  for (const std::string& body : bodies) {
    ASSERT_EQ(DumpCounts(CountResponse(request, body)), DumpPlain(PlainCount(request, body))) << body;
  }
  EXPECT_EQ(DumpCounts(CountResponse(request, object(names))),
            "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=17 |paths query=1 query.me=1 "
            "query.me.id=17");
}

// A count list's entries in the order that a hash map sized for them and
// given them in the list's order iterates them.
std::string InHashMapOrder(std::span<const CountEntry> list) {
  std::unordered_map<std::string, int64_t> map;
  map.reserve(list.size());
  for (const CountEntry& e : list) map.emplace(e.Key, e.Count);
  std::string s;
  for (const auto& [key, count] : map) s += " " + key + "=" + std::to_string(count);
  return s;
}

// The same read off the list's keys in hash-map order.
std::string AsLaidOut(std::span<const CountEntry> list, const HashOrderedKeys& laid) {
  std::string s;
  uint32_t start = 0;
  for (size_t i = 0; i < laid.ends.size() && i < laid.positions.size(); ++i) {
    const std::string_view key = std::string_view(laid.text).substr(start, laid.ends[i] - start);
    start = laid.ends[i];
    s += " " + std::string(key) + "=";
    if (laid.positions[i] >= list.size()) {
      s += "(out of the list)";
      continue;
    }
    const CountEntry& e = list[laid.positions[i]];
    s += std::to_string(e.Count);
    if (e.Key != key) s += "(the entry of " + std::string(e.Key) + ")";
  }
  if (laid.ends.size() != laid.positions.size()) s += " (lists of different lengths)";
  return s;
}

// Every list with counts comes with its keys in hash-map order while the
// sets of keys met against the output are few (the first two of each
// list, the same layout each time), and without for later sets. Answers
// with some of 30 fields and their members, lists of up to 120 keys, so
// that keys share buckets.
TEST(CountResponseTest, KeysInHashOrderAreThoseOfAHashMap) {
  constexpr int kFields = 30;
  std::string sdl = "type T { id: ID name: String friends: [T] }\ntype Query {";
  std::string query = "{";
  for (int i = 0; i < kFields; ++i) {
    sdl += " f" + std::to_string(i) + ": T";
    query += " f" + std::to_string(i) + " { id name friends { id } }";
  }
  sdl += " }\n";
  query += " }";
  const auto doc = query_parser::fixture::PipelineDocument(query, sdl);
  const auto schema = query_parser::fixture::BuiltSchema(sdl);
  BodyMaker random(7);
  // An answer with some of the fields, some without a name, with 0 to 2
  // friends.
  const auto answer = [&random] {
    std::string s = R"({"data":{)";
    bool first = true;
    for (int i = 0; i < kFields; ++i) {
      if (random.Below(3) == 0) continue;
      s += (first ? "\"f" : ",\"f") + std::to_string(i) + R"(":{"id":"1")";
      first = false;
      if (random.Below(2) == 0) s += R"(,"name":"n")";
      s += R"(,"friends":[)";
      const size_t friends = random.Below(3);
      for (size_t f = 0; f < friends; ++f) s += f > 0 ? R"(,{"id":"2"})" : R"({"id":"2"})";
      s += "]}";
    }
    return s + "}}";
  };
  RequestVisitorOutput out;
  size_t laid_out = 0;
  size_t not_laid_out = 0;
  for (int round = 0; round < 20; ++round) {
    // Measured again: a plan of its own, with no sets met yet.
    pkg::operationreport::Report report;
    AnalyzeRequest("", *doc, *schema.Doc, nullptr, &report, out);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    // Per list: the key sets met, each with its layout.
    std::map<std::string, const HashOrderedKeys*> met[3];
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) bodies.push_back(answer());
    bodies.push_back(bodies[0]);
    for (const std::string& body : bodies) {
      const ResponseCounts counts = CountResponse(out, body);
      const std::pair<std::span<const CountEntry>, const HashOrderedKeys*> lists[] = {
          {counts.TypeCounts, counts.TypeKeysInHashOrder},
          {counts.FieldCounts, counts.FieldKeysInHashOrder},
          {counts.PathCounts, counts.PathKeysInHashOrder}};
      for (size_t l = 0; l < 3; ++l) {
        const auto [list, laid] = lists[l];
        std::string keys;
        for (const CountEntry& e : list) keys += std::string(e.Key) + " ";
        const auto seen = met[l].find(keys);
        if (seen != met[l].end()) {
          EXPECT_EQ(laid, seen->second) << "list " << l << ": " << keys;
        } else if (met[l].size() < 2) {
          ASSERT_NE(laid, nullptr) << "list " << l << ": " << keys;
          met[l].emplace(keys, laid);
        } else {
          EXPECT_EQ(laid, nullptr) << "list " << l << ": " << keys;
        }
        if (laid != nullptr) {
          ++laid_out;
          EXPECT_EQ(AsLaidOut(list, *laid), InHashMapOrder(list)) << body;
        } else {
          ++not_laid_out;
        }
      }
    }
  }
  EXPECT_GT(laid_out, 200u);
  EXPECT_GT(not_laid_out, 100u);
}

// Where the counting says that a body has no "errors" member, a search for
// it finds none, and no root value it cannot read: a table of unusual
// roots, and the random bodies (also with a fault).
TEST(CountResponseTest, WithoutErrorsMemberIsWhatASearchForErrorsFinds) {
  const RequestVisitorOutput request = Request("{ me { id } }");
  struct Case {
    std::string_view body;
    bool without;
  };
  const Case cases[] = {
      {R"({"data":{"me":{"id":"1"}}})", true},
      {" {\"data\" : null ,\n \"x\" : [1, {\"errors\": 1}] } ", true},
      {R"({"a":true,"b":false,"c":null,"d":"s\"","e":[],"f":{}})", true},
      // Numbers are told by their first byte; words inside a member's
      // value are not read by the search.
      {R"({"x":-,"y":1e,"z":-.,"data":{"me":{"id":tru}}})", true},
      // Names are compared as written.
      {R"({"error\u0073":[{"message":"m"}],"Errors":1})", true},
      {R"({"errors":[]})", false},
      {R"({"data":null,"errors":[{"message":"m"}]})", false},
      {R"({"data":{},"errors":null})", false},
      {R"({"data":nul})", false},
      {R"({"data":{},"x":tru})", false},
      {R"({"x":nulll,"errors":[]})", false},
      {R"({"x":n})", false},
      {R"({"x":fals})", false},
      {R"({"x":True})", false},
      {R"({"data":{}} x)", false},
      {R"({"data":{})", false},
      {R"([{"errors":[]}])", false},
      {"", false},
  };
  std::vector<std::string> bodies;
  for (const Case& c : cases) {
    EXPECT_EQ(CountResponse(request, c.body).WithoutErrorsMember, c.without) << c.body;
    bodies.emplace_back(c.body);
  }
  BodyMaker maker(39);
  for (int i = 0; i < 3000; ++i) {
    std::string body = maker.Body();
    bodies.push_back(maker.Broken(body));
    bodies.push_back(std::move(body));
  }
  size_t without = 0;
  for (const std::string& body : bodies) {
    if (!CountResponse(request, body).WithoutErrorsMember) continue;
    ++without;
    const Expected<libs::jsonw::Found> found =
        libs::jsonw::Get(body, libs::jsonw::Path{libs::jsonw::Segment::Name("errors")});
    ASSERT_FALSE(found.has_value()) << body;
    ASSERT_TRUE(found.error().Is(libs::jsonw::ErrKeyPathNotFound)) << found.error().Text() << "\n" << body;
  }
  EXPECT_GT(without, 1000u);
}

// Everything a count gives, times and the errors flag included.
std::string DumpAll(const ResponseCounts& c) {
  std::string s = DumpCounts(c) + " |without errors " + (c.WithoutErrorsMember ? "yes" : "no");
  DumpMap(s, "ftime", c.FieldTime);
  DumpMap(s, "ptime", c.PathTime);
  return s;
}

// The loop that reads compact text counts what the general loop counts,
// wherever the text leaves the compact form: a table of answers, each also
// with a blank put in at every place and cut short at every place, and
// random answers, compact and not, whole and with a fault.
TEST(CountResponseTest, CompactLoopAgreesWithTheGeneralLoop) {
  constexpr std::string_view kQueries[] = {
      "{ me { id name tags friends { id name } } users { id friends { id } } tags }",
      "{ a: me { b: name } users { friends { id } } node(id: 1) { id ... on User { friends { name } } } }",
      "{ me { id } }",
  };
  const std::string long_name(40, 'n');
  std::vector<std::string> bodies = {
      // compact, members in the request's order and not
      R"({"data":{"me":{"id":"1","name":"n","tags":["a","b"],"friends":[{"id":"2","name":"m"}]},"tags":null}})",
      R"({"data":{"users":[{"friends":[{"id":1},{"id":2}],"id":3},{"id":4,"friends":[]}],"me":{"name":"x","id":5}}})",
      R"({"data":{"a":{"b":"n"},"node":{"id":"1","friends":[{"name":"f"},{"name":"g"}]},"users":[]}})",
      // blanks everywhere
      " \n{ \"data\" : { \"me\" : { \"id\" : \"1\" , \"tags\" : [ \"a\" , \"b\" ] } , \"users\" : [ ] } } \r\n",
      "{\"data\":{\"me\":{\"id\":\"1\",\"name\":\"n\"}\t,\"tags\":[]}}",
      // escapes and unicode, in values and names
      R"({"data":{"me":{"id":"a\"b\\","name":"\u00e9\ud83d\ude00","tags":["\\\"","\/"]},"u\u0073ers":[{"id":1}]}})",
      "{\"data\":{\"me\":{\"id\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"name\":\"\xe2\x82\xac\",\"n\xc3\xa9\":1}}}",
      R"({"data":{"me":{"i\"d":1,"id\\":2,"name.x":3,"id":"\\"}}})",
      // numbers of every form, and words
      R"({"data":{"me":{"id":0,"name":-0,"tags":[1,-1,1.5,-1.5e10,1E+2,2e-3,123456789012345678901234567890]}}})",
      R"({"data":{"me":{"id":true,"name":false,"tags":[null,true,false]},"x":1,"y":-2.5,"z":null}})",
      R"({"data":{"me":{"id":nul,"name":tru,"tags":[--1,1..2,+1]}},"x":nulll,"y":True})",
      // empty objects and lists, lists of lists
      R"({"data":{"me":{},"users":[],"tags":[[],[[]],{}]},"x":{},"y":[]})",
      R"({"data":{"users":[[{"id":1}],[{"id":2},{"id":3}]],"me":{"friends":[[],[{"id":4}]]}}})",
      // duplicate keys
      R"({"data":{"me":{"id":1,"id":2,"name":"a","name":"b"},"me":{"id":3}},"data":{"users":[{"id":1}]}})",
      // names the request does not have, long ones, empty ones, dotted ones
      R"({"data":{"me":{"extra":{"id":2},")" + long_name + R"(":[1,2],"":{"":1},"id":"1"},"me.id":1,"users.friends":[]}})",
      // top-level errors and extensions
      R"({"errors":[{"message":"m","path":["me","id"]},{"message":"n"}],"data":{"me":null}})",
      R"({"data":{"me":{"id":"1"}},"errors":[],"extensions":{"tracing":{"duration":10,"execution":{"resolvers":[{"path":["me"],"parentType":"Query","fieldName":"me","duration":5}]}}}})",
      R"({"data":null,"errors":null,"Extensions":{}})",
      // not one strictly formed object
      R"([{"data":{"me":{"id":"1"}}},{"data":{"me":{"id":"2"}}}])",
      R"({"data":{"me":{"id":"1"}}} trailing)",
      R"({"data":{"me":{"id":"1"}},"x":"never closed)",
      R"({"data":{"me":{"id":1"x","name":"y"}}})",
      R"({"data":{"me":{"id":"1"};"name":"n"}})",
      R"({"data":{"me":{"id" "1","name":"n"}}})",
      R"({"data":{"me":{"id":"1",,"name":"n"}}})",
      R"({"data":{"me":{"id":"1","name":"n"]}})",
      // closers swapped, which a reading that took one for the other could
      // get through
      R"({"data":{"users":[{"id":1}},"me":{"id":2},"x":"some padding at the end"}})",
      R"({"data":{"tags":["a","b"},"me":{"id":1},"x":"some padding at the end"}})",
      R"({"data":{"me":{"id":"1","name":"n"}},{"x":1}})",
      "{\"data\":{\"me\":{\"id\":\"a\tb\x01\xff\",\"name\":1}}}",
  };
  // deep nesting, around the walk's bound
  for (const size_t depth : {998, 999, 1000, 1001}) {
    std::string deep = R"({"data":{"users":)";
    for (size_t i = 2; i < depth; ++i) deep += '[';
    deep += R"({"id":1})";
    for (size_t i = 2; i < depth; ++i) deep += ']';
    deep += R"(,"me":{"id":1}}})";
    bodies.push_back(std::move(deep));
  }
  const size_t table = bodies.size();
  for (size_t b = 0; b < table; ++b) {
    const std::string body = bodies[b];
    if (body.size() > 400) continue;
    for (size_t at = 0; at <= body.size(); ++at) {
      bodies.push_back(body.substr(0, at) + " " + body.substr(at));
      bodies.push_back(body.substr(0, at));
    }
  }
  BodyMaker compact(42, false);
  BodyMaker spaced(43);
  for (int i = 0; i < 2000; ++i) {
    for (BodyMaker* maker : {&compact, &spaced}) {
      std::string body = maker->Body();
      bodies.push_back(maker->Broken(body));
      bodies.push_back(std::move(body));
    }
  }
  size_t compared = 0;
  for (const std::string_view query : kQueries) {
    const RequestVisitorOutput request = Request(query);
    for (const std::string& body : bodies) {
      const std::string general = DumpAll(internal::CountResponseByGeneralLoop(request, body));
      ASSERT_EQ(DumpAll(CountResponse(request, body)), general) << query << "\n" << body;
      ++compared;
    }
  }
  EXPECT_EQ(compared, std::size(kQueries) * bodies.size());
}

// The totals counted alone are those of the whole count: random answers,
// whole and with a fault, and answers the walk reads (not one object, past
// the nesting bound).
TEST(CountResponseTest, TotalsAreThoseOfTheCounts) {
  std::vector<std::string> bodies = {
      R"({"errors":[{"message":"m"},{"message":"n"}],"data":{"users":[{"id":1},{"id":2}]}})",
      R"([{"data":{"me":{"id":"1"}}},{"errors":[{}]}])",
  };
  std::string deep = R"({"data":{"me":{"id":1},"users":)";
  for (int i = 0; i < 1000; ++i) deep += '[';
  bodies.push_back(deep);
  BodyMaker maker(44);
  for (int i = 0; i < 2000; ++i) {
    std::string body = maker.Body();
    bodies.push_back(maker.Broken(body));
    bodies.push_back(std::move(body));
  }
  const RequestVisitorOutput request = Request("{ me { id name friends { id } } users { id friends { id } } }");
  size_t with_types = 0;
  for (const std::string& body : bodies) {
    const ResponseCounts counts = CountResponse(request, body);
    const ResponseTotals want{counts.TypeCountTotal, counts.ErrorCount};
    ASSERT_EQ(CountResponseTotals(request, body), want) << body;
    if (want.TypeCountTotal > 0 && want.ErrorCount > 0) ++with_types;
  }
  EXPECT_GT(with_types, 100u);
}

// A key added to an output that was counted against is counted from then
// on.
TEST(CountResponseTest, KeyAddedAfterCounting) {
  RequestVisitorOutput request = Request("{ me { id } }");
  constexpr std::string_view body = R"({"data":{"me":{"id":"1","name":"n"}}})";
  EXPECT_EQ(DumpCounts(CountResponse(request, body)),
            "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=1 |paths query=1 query.me=1 "
            "query.me.id=1");
  typeInfo& name = request.PathTypeMap["data.me.name"];
  name.TypeName = request.PathTypeMap.Keep("String");
  name.FieldName = request.PathTypeMap.Keep("name");
  name.ParentTypeName = request.PathTypeMap.Keep("User");
  name.TypePath = request.PathTypeMap.Keep("query.me.name");
  name.IsScalar = true;
  EXPECT_EQ(DumpCounts(CountResponse(request, body)),
            "errors=0 total=2 |types Query=1 User=1 |fields Query:me=1 User:id=1 User:name=1 |paths query=1 "
            "query.me=1 query.me.id=1 query.me.name=1");
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
