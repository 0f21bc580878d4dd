// Test helpers of the package: a schema, and normalization from text to
// printed text.
#ifndef QUORB_PKG_ASTNORMALIZATION_TEST_UTIL_H_
#define QUORB_PKG_ASTNORMALIZATION_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::pkg::astnormalization::testutil {

// Shared by several tests, so a change here reaches all of them. The random test's generator
// writes a, b and c of Query and x, y and z of A, and counts on a, c and z returning A and the
// others being scalars. Cyc has a default that leads back to itself, while Rec refers to itself
// without defaults.
inline constexpr std::string_view kSchema = R"(
schema { query: Query }
scalar Int
scalar ID
scalar String
scalar Boolean
type Query {
  a: A
  b: Int
  c(k: Int, x: Int, y: Int): A
  user(id: ID!, limit: Int = 10, ids: [ID!]!, filter: Filter): User
  node: Node
  search: SearchResult
  f(x: [In], y: Int = 3): Int
}
interface Node { id: ID }
type User implements Node { id: ID name: String friends: [User] n: String }
type A { x: Int y: Int z: A }
union SearchResult = User | A
input In { y: Int z: Int = 1 }
input Filter { a: Int b: [Int] ids: [ID] inner: Inner tags: [[String]] }
input Inner { x: Int = 3 y: String }
input Cyc { a: Cyc = {} b: Int }
input Rec { r: Rec l: [Rec] }
enum Color { RED GREEN }
)";

// The printed form of a parsed text.
inline std::string Canonical(std::string_view text) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
  // EXPECT and not ASSERT, since a fatal assertion can be used only in functions that return void.
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << text;
  auto [printed, err] = astprinter::PrintString(&doc, nullptr);
  return printed;
}

// The report is handed back unchecked, so that a test can also expect normalization to fail.
struct Outcome {
  std::string printed;
  std::string variables;
  operationreport::Report report;
};

inline Outcome NormalizeWithReport(std::string_view schema_text, std::string_view query,
                                   const std::vector<Option>& opts, std::string_view variables = {}) {
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(schema_text);
  EXPECT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << query;
  // Variables are not part of the query text; they must be in the document before the normalizer
  // runs, which may rewrite them.
  doc.Input.Variables = std::string(variables);
  OperationNormalizer n(opts);
  Outcome out;
  // Parse errors went to a report of their own, so out.report holds just what normalization adds.
  n.NormalizeOperation(&doc, &schema, &out.report);
  out.printed = astprinter::PrintString(&doc, nullptr).first;
  out.variables = doc.Input.Variables;
  return out;
}

// For cases that must succeed and need no variables: an error in the report fails the test, though
// the printed text is still returned.
inline std::string Normalized(std::string_view schema_text, std::string_view query, std::initializer_list<Option> opts) {
  Outcome o = NormalizeWithReport(schema_text, query, std::vector<Option>(opts));
  EXPECT_FALSE(o.report.HasErrors()) << o.report.Error() << "\n" << query;
  return o.printed;
}

}  // namespace quorb::pkg::astnormalization::testutil

#endif  // QUORB_PKG_ASTNORMALIZATION_TEST_UTIL_H_
