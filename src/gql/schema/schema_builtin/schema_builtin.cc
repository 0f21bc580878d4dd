/*
 * Keeps one process-wide table of standard directive definitions and fills the gaps of a document
 * from it and from the list of standard scalars. What a document already declares under such a
 * name wins. The nodes added are made anew for each document, so the table's own definitions are
 * not handed over for changing.
 */
#include "gql/schema/schema_builtin/schema_builtin.h"

namespace quorb::gql::schema::schema_builtin {

namespace ast = schema_ast;

namespace {

std::vector<std::pair<std::string_view, ast::DirectiveDefinition>> MakeTable() {
  ast::DirectiveDefinition deprecated;
  deprecated.Name = "deprecated";
  ast::Argument reason;
  reason.Name = "reason";
  reason.Type.TypeName = "String";
  reason.Type.Position = ast::PositionBuiltIn();
  reason.Position = ast::PositionBuiltIn();
  reason.DefaultValue = std::make_shared<ast::Value>();
  // The default is held twice, as a plain value and as a quoted GraphQL literal; a change must be
  // made to both.
  reason.DefaultValue->Generic = libs::base::JsonValue("No longer supported");
  reason.DefaultValue->Str = "\"No longer supported\"";
  deprecated.Args.Set("reason", std::move(reason));
  deprecated.Locations = {"FIELD_DEFINITION", "ARGUMENT_DEFINITION", "ENUM_VALUE", "INPUT_FIELD_DEFINITION"};

  ast::DirectiveDefinition specified_by;
  specified_by.Name = "specifiedBy";
  ast::Argument url;
  url.Name = "url";
  url.Type.TypeName = "String";
  // Required stands for the exclamation mark in String!, so url has no default to fall back on.
  url.Type.Required = true;
  specified_by.Args.Set("url", std::move(url));
  specified_by.Locations = {"SCALAR"};

  std::vector<std::pair<std::string_view, ast::DirectiveDefinition>> table;
  // The order matters: the two accessors below pick their entry by index.
  table.emplace_back("deprecated", std::move(deprecated));
  table.emplace_back("specifiedBy", std::move(specified_by));
  return table;
}

}  // namespace

const std::vector<std::pair<std::string_view, ast::DirectiveDefinition>>& SchemaDirectives() {
  static const auto& table = *new auto(MakeTable());  // never destroyed: schemas are built while a host exits
  return table;
}
const ast::DirectiveDefinition& DirectiveDeprecated() { return SchemaDirectives()[0].second; }
const ast::DirectiveDefinition& DirectiveSpecifiedBy() { return SchemaDirectives()[1].second; }

void AddScalars(ast::SchemaDocument& doc) {
  for (std::string_view name : kStandardScalars) {
    // A scalar declared by the sources keeps its own node, with whatever directives it carries.
    if (doc.Scalars.Has(name)) continue;
    auto s = std::make_shared<ast::Scalar>();
    s->Name = std::string(name);
    s->Position = ast::PositionBuiltIn();
    doc.Scalars.Add(std::move(s));
  }
}

void AddSchemaDirectives(ast::SchemaDocument& doc) {
  for (const auto& [name, def] : SchemaDirectives()) {
    if (!doc.DirectiveDefinitions.Has(name)) {
      doc.DirectiveDefinitions.Add(std::make_shared<ast::DirectiveDefinition>(def));
    }
  }
}

}  // namespace quorb::gql::schema::schema_builtin
