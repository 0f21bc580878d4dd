// libFuzzer target for the operation normalizer and variable extraction.
// The first byte chooses the normalizer's options (one bit each: inline
// fragment spreads, remove fragment definitions, extract variables, remove
// unused variables) and whether ExtractVariables runs afterwards; the rest,
// up to an optional NUL byte, is the operation, and what follows the NUL is
// the request's variables JSON. Besides memory errors and undefined
// behaviour it checks that a normalization or extraction that reports no
// error leaves a document whose printed text parses again (when the
// original's printed text does), and variables that are valid JSON
// whenever they were valid JSON (or empty) before.
// Seeds: fuzz/corpus/normalization (cycles, bombs, deep nesting); they
// replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "libs/base/json_value.h"
#include "pkg/ast/document.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace {

using namespace quorb::pkg;  // NOLINT

constexpr std::string_view kSchema = R"(schema { query: Query }
scalar String scalar Int scalar ID scalar Boolean scalar Float
type Query { a: A b: String c(k: Int, x: [Int!] = [1]): A user(id: ID!, limit: Int = 10, ids: [ID!], filter: Filter): User
  node(id: ID): Node search(text: String = "x"): [SearchResult] f(x: [In], y: Int = 3): String }
interface Node { id: ID }
type User implements Node { id: ID name: String friends(first: Int = 2): [User] n: String }
type A { x: String y: String z: A w(k: Int, f: Float = 1.5): String }
union SearchResult = User | A
input In { y: Int z: Int = 1 i: In }
input Filter { a: Int b: [Int] ids: [ID] inner: Inner tags: [[String]] }
input Inner { x: Int = 3 y: String r: Inner }
input Cyc { c: Cyc = {} }
)";

using quorb::fuzz::Check;

ast::Document& Schema() {
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    (void)d->Input.ResetInputBytes(kSchema);
    astparser::Parser p;
    operationreport::Report r;
    p.Parse(*d, r);
    Check(!r.HasErrors());
    return d;
  }();
  return *doc;
}

bool JsonOk(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i == text.size() || quorb::libs::base::ParseJson(text).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view variables;
  if (const size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    variables = rest.substr(nul + 1);
    rest = rest.substr(0, nul);
  }
  ast::Document doc;
  if (doc.Input.ResetInputBytes(rest)) return 0;
  operationreport::Report report;
  astparser::Parser parser;
  parser.Parse(doc, report);
  if (report.HasErrors()) return 0;
  doc.Input.Variables.assign(variables);
  const bool vars_were_json = JsonOk(variables);
  // Some accepted documents print to text that does not parse (an empty
  // selection set, say); those say nothing about normalization.
  {
    auto [original, err] = astprinter::PrintString(&doc, nullptr);
    if (err) return 0;
    auto [reparsed, reparsed_report] = astparser::ParseGraphqlDocumentString(original);
    if (reparsed_report.HasErrors()) return 0;
  }

  std::vector<astnormalization::Option> opts;
  if (flags & 1) opts.push_back(astnormalization::WithInlineFragmentSpreads());
  if (flags & 2) opts.push_back(astnormalization::WithRemoveFragmentDefinitions());
  if (flags & 4) opts.push_back(astnormalization::WithExtractVariables());
  if (flags & 8) opts.push_back(astnormalization::WithRemoveUnusedVariables());
  astnormalization::OperationNormalizer normalizer(opts);
  normalizer.NormalizeOperation(&doc, &Schema(), &report);
  if (!report.HasErrors() && (flags & 16)) astnormalization::ExtractVariables(&doc, &Schema(), &report);
  if (report.HasErrors()) return 0;

  auto [text, err] = astprinter::PrintString(&doc, nullptr);
  Check(!err);
  auto [again, again_report] = astparser::ParseGraphqlDocumentString(text);
  Check(!again_report.HasErrors());
  if (vars_were_json) Check(JsonOk(doc.Input.Variables));
  return 0;
}
