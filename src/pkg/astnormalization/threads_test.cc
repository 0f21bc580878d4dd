// One schema document read by many threads at once: each thread normalizes
// and extracts with its own normalizer and documents (run under the
// sanitizer build as well).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/test_util.h"

namespace quorb::pkg::astnormalization {
namespace {

constexpr std::string_view kQueries[] = {
    "{ a { x } a { y } b @skip(if: true) ... on Query { c(k: 1) { z { x } } } }",
    "query($f: Filter) { user(id: 1, filter: $f) { n friends { name } friends { id } } }",
    "{ node { ... on User { name } ... on Node { id } } search { ... on A { x } } }",
    "{ user(id: 2) { ...F } } fragment F on User { name friends { ...F2 } } fragment F2 on User { id }",
};

// Returns the printed operation, the variables and the error text in one string, so that a single
// comparison covers all three. The normalizer belongs to the caller and is reused from query to
// query.
std::string RunQuery(OperationNormalizer& n, const ast::Document& schema_const, std::string_view query, bool extract) {
  // The cast only fits the parameter type of the calls below. A write through it would be a data
  // race, as the threads share this document.
  auto& schema = const_cast<ast::Document&>(schema_const);  // only read
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  doc.Input.Variables = R"({"f":{"ids":1,"inner":{}}})";
  n.NormalizeOperation(&doc, &schema, &report);
  if (extract) ExtractVariables(&doc, &schema, &report);
  return astprinter::PrintString(&doc, nullptr).first + " " + doc.Input.Variables + " " + report.Error();
}

TEST(ThreadsTest, EightThreadsShareOneSchema) {
  auto parsed = astparser::ParseGraphqlDocumentString(testutil::kSchema);
  ASSERT_FALSE(parsed.second.HasErrors());
  const ast::Document& schema = parsed.first;
  std::vector<std::string> want;
  {
    // The expected results come from a single thread, before any other is started.
    OperationNormalizer n{WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions()};
    for (std::string_view q : kQueries) want.push_back(RunQuery(n, schema, q, true));
  }
  // Sized before the threads start: each one appends only to its own got[t], and the outer vector
  // never moves, so no lock is needed.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      OperationNormalizer n{WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions()};
      for (int round = 0; round < 50; ++round) {
        for (std::string_view q : kQueries) {
          std::string r = RunQuery(n, schema, q, true);
          // Only the last of the 50 rounds is kept, so the result compared comes from a normalizer
          // that has already been through 49 rounds.
          if (round == 49) got[t].push_back(std::move(r));
        }
      }
    });
  }
  // Joining first makes the reads of got below well ordered after the threads' writes.
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace quorb::pkg::astnormalization
