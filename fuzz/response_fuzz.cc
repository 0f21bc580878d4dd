// libFuzzer target for the response analysis. The first byte chooses one of
// a few measured requests (lists, aliases, interfaces, a renamed root
// type); the rest is the response body. Besides memory errors and undefined
// behaviour it checks that every count is positive, that the type count
// total is the sum of the type counts, that field keys hold their ":", and
// that a second analysis of the same body gives the same output (the pass
// reuses per-thread buffers), and that the loop for compact text counts
// what the general loop counts.
// Seeds: fuzz/corpus/response; they replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"

namespace {

using namespace quorb::gql;  // NOLINT
using query::query_analyzer::RequestVisitorOutput;

constexpr std::string_view kSchema = R"(
interface Node { id: ID! }
type User implements Node { id: ID! name: String tags: [String] friends: [User!]! errors: [String] }
type Query { me: User users: [User] node(id: ID!): Node data: User }
)";
constexpr std::string_view kRenamed = "schema { query: Root } type Root { hello: String list: [Root] }";

using quorb::fuzz::Check;

RequestVisitorOutput Measure(std::string_view sdl, std::string_view text) {
  auto schema = *schema::schema_builder::BuildSchemaFromSDL(sdl);
  query::query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = std::string(text);
  auto parsed = parser.Parse(*schema->Def, req);
  Check(parsed.has_value());
  quorb::pkg::operationreport::Report report;
  RequestVisitorOutput out = query::query_analyzer::AnalyzeRequest("", *parsed->Operation, *schema->Doc, nullptr, &report);
  Check(!report.HasErrors());
  return out;
}

const std::vector<RequestVisitorOutput>& Requests() {
  static const std::vector<RequestVisitorOutput> requests = {
      Measure(kSchema, "{ me { id name tags } }"),
      Measure(kSchema, "{ a: users { b: name friends { id errors } } data { id } }"),
      Measure(kSchema, "{ node(id: 1) { id ... on User { friends { name } } } }"),
      Measure(kRenamed, "{ hello list { hello list { hello } } }"),
  };
  return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& requests = Requests();
  const RequestVisitorOutput& request = requests[data[0] % requests.size()];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto out = query::query_analyzer::AnalyzeResponse(request, body);
  Check(out.ErrorCount >= 0);
  int64_t types = 0;
  for (const auto& [k, v] : out.Metric.TypeCounts) {
    Check(v > 0);
    types += v;
  }
  Check(out.Metric.TypeCountTotal == std::min<int64_t>(types, std::numeric_limits<int32_t>::max()));
  for (const auto& [k, v] : out.Metric.FieldCounts) Check(v > 0 && k.find(':') != std::string::npos);
  for (const auto& [k, v] : out.Metric.PathCounts) Check(v > 0);
  Check(out.Metric.FieldTime.empty() || !out.Metric.PathTime.empty());
  Check(query::query_analyzer::AnalyzeResponse(request, body) == out);
  // The lists view the thread's buffers until its next count: each is
  // copied before the other is made.
  const auto copied = [](const query::query_analyzer::ResponseCounts& c) {
    std::vector<std::pair<std::string, int64_t>> entries;
    for (const auto list : {c.TypeCounts, c.FieldCounts, c.PathCounts}) {
      for (const auto& e : list) entries.emplace_back(std::string(e.Key), e.Count);
      entries.emplace_back("|", 0);
    }
    return std::make_tuple(entries, c.TypeCountTotal, c.ErrorCount, c.FieldTime, c.PathTime, c.WithoutErrorsMember);
  };
  const auto general = copied(query::query_analyzer::internal::CountResponseByGeneralLoop(request, body));
  Check(copied(query::query_analyzer::CountResponse(request, body)) == general);
  return 0;
}
