// Plain forms of the query-text services, in place until their packages
// provide them: argument values are not pruned (only the brackets are
// checked), literals stay in the text, and the variables are kept whole.
#include "sidecar/query_seams.h"

#include "pkg/astprinter/printer.h"

namespace quorb::sidecar::seams {

// One pass keeps a stack of the brackets still open, so nesting order matters as well as count:
// "{(})" fails because the } finds ( on top. Square brackets are not checked, and empty text
// passes with ok true.
PrunedText PruneArgumentValues(std::string_view text) {
  std::vector<char> open;
  bool in_string = false, escape = false, comment = false;
  for (char c : text) {
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      // Brackets inside quotes must not reach the stack: {a(b: ")")} balances because the quoted )
      // is skipped.
      in_string = !in_string;
    } else if (in_string) {
    } else if (comment) {
      comment = c != '\n';
    } else if (c == '#') {
      comment = true;
    } else if (c == '(' || c == '{') {
      open.push_back(c);
    } else if (c == ')' || c == '}') {
      // The empty test has to come first, since back() on an empty vector is undefined.
      if (open.empty() || open.back() != (c == ')' ? '(' : '{')) return {"", false};
      open.pop_back();
    }
  }
  if (!open.empty()) return {"", false};
  return {std::string(text), true};
}

ExtractedQuery ParseAndExtractVariables(std::string_view text, const libs::base::JsonValue* variables,
                                        const pkg::ast::Document&) {
  ExtractedQuery out;
  out.text = std::string(text);
  // A null pointer leaves the optional unset, which callers can tell apart from an empty set of
  // variables.
  if (variables != nullptr) out.variables = *variables;
  return out;
}

ExtractedQuery ExtractVariables(pkg::ast::Document& operation, const libs::base::JsonValue* variables,
                                const pkg::ast::Document&) {
  ExtractedQuery out;
  auto [printed, err] = pkg::astprinter::PrintString(&operation, nullptr, {pkg::astprinter::WithSpace});
  // If printing fails the text stays empty, yet the variables are still filled in below.
  if (!err) out.text = std::move(printed);
  if (variables != nullptr) out.variables = *variables;
  return out;
}

libs::base::JsonValue OmitVariables(const gql::schema::schema_ast::SchemaDocument&, const pkg::ast::Document&,
                                    const libs::base::JsonValue& variables,
                                    const config_service::CollectVariableValues&) {
  // The schema, operation and settings are not consulted.
  return variables;
}

}  // namespace quorb::sidecar::seams
