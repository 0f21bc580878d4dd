// libFuzzer target for the stored query texts and the checks on parsed
// operations. The first byte chooses what runs on the rest of the input:
//   0: PruneArgumentValues. Checks: the empty text on refusal; otherwise
//      valid UTF-8, no double quote, "#" or backslash left, at most three
//      bytes written per byte read.
//   1: ParseAndExtractVariables, the rest up to an optional NUL byte being
//      the query and what follows the variables JSON. Checks: a non-empty
//      text for a non-empty query; a text that differs from the query
//      parses again when the query's own printed text does (the parser
//      takes empty selection sets, which the printer leaves out);
//      variables, when any, an object.
//   2: the query pipeline, then the naming-rule validator and the
//      required-fields checker on its output. Checks: no exception, and a
//      violation names a subject the rules have.
//   3: the query pipeline, the print of its operation, and the stored text
//      of that print both ways (query and variables split as in 1): the
//      text worked out from the operation, when it gives one, is the text
//      that parsing the print and extracting from it gives, and that way
//      ran through.
// Seeds: fuzz/corpus/stored_query (comments, strings, invalid UTF-8,
// Unicode white space, deep nesting, fragment bombs); they replay as a
// CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/query/query_validator/query_validator.h"
#include "gql/query/query_validator/required_fields.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace {

using namespace quorb::gql;  // NOLINT

constexpr std::string_view kSchema = R"(
directive @tag(label: String, n: Int) on FIELD | QUERY | INLINE_FRAGMENT | FRAGMENT_SPREAD
interface Node { id: ID! }
enum Color { RED GREEN }
input Filter { name: String tags: [String!] colors: [Color] nested: Filter }
type User implements Node { id: ID! name(upper: Boolean): String friends(first: Int, nick: String): [User!]! pet: Pet }
type Pet implements Node { id: ID! name: String owner: User }
union Thing = User | Pet
type Query {
  me: User
  user(id: ID!, name: String, tags: [String!]): User
  node(id: ID!): Node
  things(filter: Filter, limit: Int = 10): [Thing]
  search(text: String!, color: Color): [User]
}
type Mutation { rename(id: ID!, name: String!): User }
)";

using quorb::fuzz::Check;

const schema::schema_builder::Schema& Schema() {
  static const schema::schema_builder::SchemaPtr schema = [] {
    auto built = schema::schema_builder::BuildSchemaFromSDL(kSchema);
    Check(built.has_value());
    return *built;
  }();
  return *schema;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void Prune(std::string_view text) {
  auto [out, ok] = query::query_sanitizer::PruneArgumentValues(text);
  if (!ok) {
    Check(out.empty());
    return;
  }
  Check(ValidUtf8(out));
  Check(out.find_first_of("\"#\\") == std::string::npos);
  Check(out.size() <= 3 * text.size());
}

void Extract(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view query = input.substr(0, nul);
  std::optional<quorb::libs::base::JsonValue> vars;
  if (nul != std::string_view::npos) {
    auto parsed = quorb::libs::base::ParseJson(input.substr(nul + 1));
    if (parsed && parsed->IsObject()) vars = std::move(*parsed);
  }
  auto got = query::query_sanitizer::ParseAndExtractVariables(query, vars, *Schema().Def);
  Check(query.empty() || !got.Text.empty());
  Check(got.Operation != nullptr);
  if (got.Text == query) return;
  Check(!got.Variables || got.Variables->IsObject());
  // The parser takes empty selection sets, which GraphQL does not have and
  // the printer leaves out: only a query whose own printed text parses
  // again must give a text that does.
  auto [original, original_report] = quorb::pkg::astparser::ParseGraphqlDocumentString(query);
  auto [printed, print_err] = quorb::pkg::astprinter::PrintString(&original, nullptr, {});
  if (print_err || quorb::pkg::astparser::ParseGraphqlDocumentString(printed).second.HasErrors()) return;
  auto [doc, report] = quorb::pkg::astparser::ParseGraphqlDocumentString(got.Text);
  Check(!report.HasErrors());
}

void Checkers(std::string_view text) {
  static query::query_parser::QueryParser parser;
  static const query::query_validator::ValidatorRules rules = [] {
    query::query_validator::ValidatorRules r;
    r.OperationName = *query::query_validator::NewRule("^[A-Z]");
    r.AliasName = *query::query_validator::NewRule("^[a-z]+$");
    r.ScalarTypesRules.emplace("String", *query::query_validator::NewRule("^[a-z ]*$"));
    return r;
  }();
  static const quorb::ent::types::RequireFieldsConfig required = [] {
    quorb::ent::types::RequireFieldsConfig r;
    r["User"] = {"id", "name"};
    r["Pet"] = {"id"};
    return r;
  }();
  gqltypes::Request req;
  req.Query = std::string(text);
  auto parsed = parser.Parse(*Schema().Def, req);
  if (!parsed) return;
  auto violation = query::query_validator::ValidateRequest(*Schema().Def, *parsed->Operation, nullptr, rules);
  if (violation && *violation) {
    const std::string& m = (*violation)->Message;
    Check(m.rfind("operation name '", 0) == 0 || m.rfind("alias name '", 0) == 0 ||
          m.rfind("argument name '", 0) == 0);
  }
  std::vector<gqltypes::ErrorRef> errors;
  query::query_validator::CheckRequiredFields("", *Schema().Def, *parsed->Operation, required,
                                              "MISSING_REQUIRED_FIELD", errors);
  for (const auto& e : errors) Check(e->Message.rfind("selection set of the '", 0) == 0);
}

void StoredText(std::string_view input) {
  static query::query_parser::QueryParser parser;
  const size_t nul = input.find('\0');
  gqltypes::Request req;
  req.Query = std::string(input.substr(0, nul));
  std::optional<quorb::libs::base::JsonValue> vars;
  if (nul != std::string_view::npos) {
    auto parsed = quorb::libs::base::ParseJson(input.substr(nul + 1));
    if (parsed) vars = std::move(*parsed);
  }
  auto parsed = parser.Parse(*Schema().Def, req);
  if (!parsed || !parsed->Operation) return;
  auto [printed, err] =
      quorb::pkg::astprinter::PrintString(parsed->Operation.get(), nullptr, {quorb::pkg::astprinter::WithSpace});
  if (err) return;
  const std::optional<std::string> text =
      query::query_sanitizer::ExtractedTextOfPrint(*parsed->Operation, printed, vars, *Schema().Def);
  if (!text) return;
  auto long_way =
      query::query_sanitizer::ParseAndExtractVariables(printed, vars, *Schema().Def, query::query_sanitizer::Variables::kChecked);
  Check(long_way.Extracted);
  Check(long_way.Text == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorb::fuzz::ByFirstByte(data, size, {Prune, Extract, Checkers, StoredText});
  return 0;
}
