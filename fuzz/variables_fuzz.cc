// libFuzzer target for the variable collector. The input is an operation,
// a NUL byte and the variables JSON; the operation goes through the query
// pipeline against a fixed schema (inputs nested in lists and in
// themselves, interfaces, renamed roots). Besides memory errors and
// undefined behaviour it checks that the values kept are among those given,
// that no variable feeding an omitted argument is kept, and that no kept
// value still holds an omitted input field where its expected type says
// the field stands.
// Seeds: fuzz/corpus/variables; they replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_variables/query_variables.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"

namespace {

using namespace quorb::gql;  // NOLINT
using quorb::libs::base::JsonValue;
namespace sast = schema::schema_ast;

constexpr std::string_view kSchema = R"(
schema { query: Root mutation: Change }
input Secretive { name: String password: String inner: Secretive list: [Secretive] grid: [[Secretive]] }
interface Node { id: ID! touch(s: Secretive): Node }
type User implements Node { id: ID! touch(s: Secretive): Node friends(s: Secretive, first: Int): [User] }
type Root { node(id: ID!): Node users(s: [Secretive]): [User] }
type Change { login(user: String, password: String): User put(s: Secretive, many: [Secretive]): User }
)";

using quorb::fuzz::Check;

const schema::schema_builder::Schema& Schema() {
  static const auto schema = *schema::schema_builder::BuildSchemaFromSDL(kSchema);
  return *schema;
}

// True when `value`, read as `type`, still holds Secretive.password.
bool HoldsPassword(const JsonValue& root, const sast::TypeDefinition& root_type) {
  std::vector<std::pair<const JsonValue*, const sast::TypeDefinition*>> stack{{&root, &root_type}};
  while (!stack.empty()) {
    auto [v, t] = stack.back();
    stack.pop_back();
    if (t->List) {
      if (v->IsArray()) {
        for (const JsonValue& e : v->AsArray()) stack.emplace_back(&e, t->List.get());
      } else {
        stack.emplace_back(v, t->List.get());
      }
      continue;
    }
    if (!v->IsObject() || t->TypeName != "Secretive") continue;
    if (v->Find("password") != nullptr) return true;
    const sast::Input* input = Schema().Doc->Inputs.Get("Secretive");
    for (const auto& [name, member] : v->AsObject()) {
      if (const sast::Field* f = input->Fields.Get(name)) stack.emplace_back(&member, &f->Type);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  static query::query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = std::string(input.substr(0, nul));
  auto parsed = parser.Parse(*Schema().Def, req);
  if (!parsed) return 0;
  auto variables = quorb::libs::base::ParseJson(input.substr(nul + 1));
  if (!variables) return 0;

  quorb::config_service::CollectVariableValues settings;
  settings.Enabled = true;
  settings.OmitArgs = {{"Change", "login", "password"}};
  settings.OmitInputFields = {{"Secretive", "password"}};
  const query::query_variables::VariableCollector collector(*Schema().Doc, *parsed->Operation);
  const JsonValue given = *variables;
  const JsonValue kept = collector.OmitVariables(std::move(*variables), &settings);
  if (!given.IsObject()) {
    Check(kept == given);
    return 0;
  }
  Check(kept.IsObject());
  for (const auto& [name, value] : kept.AsObject()) {
    Check(given.Find(name) != nullptr);
    const auto* usage = collector.Usage(name);
    if (usage == nullptr) {
      Check(value == *given.Find(name));
      continue;
    }
    for (const auto& a : usage->wholeArgument) {
      Check(!(a.typeName == "Change" && a.fieldName == "login" && a.argumentName == "password"));
    }
    for (const auto& o : usage->insideArgument) Check(!(o.inputTypeName == "Secretive" && o.fieldName == "password"));
    if (usage->ofType != nullptr) Check(!HoldsPassword(value, *usage->ofType));
  }
  return 0;
}
