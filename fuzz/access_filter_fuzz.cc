// libFuzzer target for the access filter. The input holds access text,
// a query and its variables JSON separated by NUL bytes. When the rules and
// the query parse, the filter runs; its output must print to a query that
// parses again, and filtering that again under the same rules and variables
// must change nothing (no path, no message, same text, same variables).
// Seeds: fuzz/corpus/access_filter; replayed as a CTest test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace {

using namespace quorb::gql::access;  // NOLINT
using quorb::libs::base::JsonValue;

using quorb::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  const size_t b = in.find('\0', a + 1);
  const std::string_view rules_text = in.substr(0, a);
  const std::string_view query = in.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  const std::string_view vars_text = b == std::string_view::npos ? std::string_view("{}") : in.substr(b + 1);

  std::vector<access_ast::Source> src = {access_ast::Source{"", rules_text}};
  auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
  if (!rules || *rules == nullptr) return 0;
  auto [doc, report] = quorb::pkg::astparser::ParseGraphqlDocumentString(query);
  if (report.HasErrors()) return 0;
  for (const auto& n : doc.RootNodes) {
    // The filter runs after fragment inlining: spreads are no longer there.
    if (n.Kind == quorb::pkg::ast::NodeKindFragmentDefinition) return 0;
  }
  auto parsed_vars = quorb::libs::base::ParseJson(vars_text);
  JsonValue vars = parsed_vars ? *parsed_vars : JsonValue();
  const std::string rules_before = (*rules)->String();

  access_filter::Filter(rules->get(), doc, &vars);
  auto [text, err] = quorb::pkg::astprinter::PrintString(&doc, nullptr);
  if (err) return 0;
  Check((*rules)->String() == rules_before);
  if (text.empty()) return 0;
  auto [again, again_report] = quorb::pkg::astparser::ParseGraphqlDocumentString(text);
  Check(!again_report.HasErrors());
  JsonValue vars_again = vars;
  auto second = access_filter::Filter(rules->get(), again, &vars_again);
  Check(second.PrunedPaths.empty());
  Check(second.Messages.empty());
  Check(quorb::pkg::astprinter::PrintString(&again, nullptr).first == text);
  Check(vars_again == vars);
  return 0;
}
