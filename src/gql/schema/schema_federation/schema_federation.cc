/*
 * Rewrites a subgraph document in place. The object types marked @key are collected first, and
 * they decide whether anything else happens; they then become the members of a union. After that
 * come the supporting scalars, service type and directive definitions, the two query fields that
 * refer to them by name, and last the clearing of the extension flags. Each node made here carries
 * the built-in position instead of a place in a source.
 */
#include "gql/schema/schema_federation/schema_federation.h"

#include <memory>
#include <string>
#include <vector>

namespace quorb::gql::schema::schema_federation {

namespace ast = schema_ast;

namespace {

// Only object types are looked at, so an interface with @key gives no entity. Index counts the
// entities, not the types: of A, B @key and C @key, B gets 0 and C gets 1.
std::vector<std::shared_ptr<ast::UnionValue>> collectEntities(const ast::SchemaDocument& doc) {
  std::vector<std::shared_ptr<ast::UnionValue>> entities;
  for (const auto& p : doc.Types.Ordered()) {
    if (!p.Val->Directives.Has("key")) continue;
    auto m = std::make_shared<ast::UnionValue>();
    m->Name = p.Val->Name;
    m->Index = static_cast<int64_t>(entities.size());
    m->Position = ast::PositionBuiltIn();
    entities.push_back(std::move(m));
  }
  return entities;
}

// A plain named type; List stays unset. Named("_Any", true) stands for _Any! and Named("String",
// false) for String.
ast::TypeDefinition Named(std::string name, bool required) {
  ast::TypeDefinition t;
  t.TypeName = std::move(name);
  t.Required = required;
  t.Position = ast::PositionBuiltIn();
  return t;
}

void AddScalar(ast::SchemaDocument& doc, std::string name) {
  auto s = std::make_shared<ast::Scalar>();
  s->Name = std::move(name);
  s->Position = ast::PositionBuiltIn();
  doc.Scalars.Add(std::move(s));
}

// With with_fields the directive takes one required argument, so "key" becomes @key(fields:
// _FieldSet!) on the given locations.
void AddDirective(ast::SchemaDocument& doc, std::string name, bool with_fields, std::vector<std::string> locations) {
  auto d = std::make_shared<ast::DirectiveDefinition>();
  d->Name = std::move(name);
  d->Position = ast::PositionBuiltIn();
  if (with_fields) {
    ast::Argument fields;
    fields.Name = "fields";
    fields.Type = Named("_FieldSet", true);
    fields.Position = ast::PositionBuiltIn();
    d->Args.Set("fields", std::move(fields));
  }
  d->Locations = std::move(locations);
  doc.DirectiveDefinitions.Add(std::move(d));
}

void extendSchemaWithFederationSchema(ast::SchemaDocument& doc,
                                      std::vector<std::shared_ptr<ast::UnionValue>> entities) {
  AddScalar(doc, "_Any");
  AddScalar(doc, "_FieldSet");

  auto entity = std::make_shared<ast::Union>();
  entity->Name = "_Entity";
  entity->Position = ast::PositionBuiltIn();
  // There is at least one member here, because the caller returns early without entities; GraphQL
  // does not allow an empty union.
  for (auto& m : entities) entity->Values.Add(std::move(m));
  doc.Unions.Add(std::move(entity));

  auto service = std::make_shared<ast::Type>();
  service->Name = "_Service";
  service->Position = ast::PositionBuiltIn();
  auto sdl = std::make_shared<ast::Field>();
  sdl->Name = "sdl";
  sdl->Type = Named("String", false);
  sdl->Position = ast::PositionBuiltIn();
  service->Fields.Add(std::move(sdl));
  doc.Types.Add(std::move(service));

  AddDirective(doc, "external", false, {"FIELD_DEFINITION"});
  AddDirective(doc, "requires", true, {"FIELD_DEFINITION"});
  AddDirective(doc, "provides", true, {"FIELD_DEFINITION"});
  AddDirective(doc, "key", true, {"OBJECT", "INTERFACE"});
  AddDirective(doc, "extends", false, {"OBJECT", "INTERFACE"});
}

void extendQueryWithFederationFields(ast::SchemaDocument& doc) {
  // The fallback holds both without a schema block and with one that names no query operation. A
  // block such as "schema { query: Q }" changes the root to Q.
  std::string root = "Query";
  if (doc.Schema) {
    if (const std::string* named = doc.Schema->Operations.Get("query")) root = *named;
  }
  ast::Type* query = doc.Types.Get(root);
  if (!query) {
    auto t = std::make_shared<ast::Type>();
    t->Name = root;
    t->Position = ast::PositionBuiltIn();
    // The raw pointer is taken before the move, which leaves t empty; the type object itself stays
    // where it is.
    query = t.get();
    doc.Types.Add(std::move(t));
  }

  auto entities = std::make_shared<ast::Field>();
  entities->Name = "_entities";
  entities->Position = ast::PositionBuiltIn();
  ast::Argument representations;
  representations.Name = "representations";
  // A list type sets Required on the outer node and puts the item type in List, with TypeName left
  // empty. This one reads [_Any!]!.
  representations.Type.Required = true;
  representations.Type.Position = ast::PositionBuiltIn();
  representations.Type.List = std::make_shared<ast::TypeDefinition>(Named("_Any", true));
  entities->Args.Set("representations", std::move(representations));
  entities->Type.Required = true;
  entities->Type.Position = ast::PositionBuiltIn();
  // The result type is [_Entity]!: the list itself is required, but a single item may be null.
  entities->Type.List = std::make_shared<ast::TypeDefinition>(Named("_Entity", false));
  query->Fields.Add(std::move(entities));

  auto service = std::make_shared<ast::Field>();
  service->Name = "_service";
  service->Position = ast::PositionBuiltIn();
  service->Type = Named("_Service", true);
  query->Fields.Add(std::move(service));
}

// Runs last, so it also covers a query root that was only extended. Afterwards "extend type Foo"
// counts as a definition of Foo.
void extensionToDefinition(ast::SchemaDocument& doc) {
  if (doc.Schema) doc.Schema->Extend = false;
  for (auto& [k, n] : doc.Scalars) n->Extend = false;
  for (auto& [k, n] : doc.Types) n->Extend = false;
  for (auto& [k, n] : doc.Inputs) n->Extend = false;
  for (auto& [k, n] : doc.Interfaces) n->Extend = false;
  for (auto& [k, n] : doc.Enums) n->Extend = false;
  for (auto& [k, n] : doc.Unions) n->Extend = false;
}

}  // namespace

void BuildSubGraphFederationDoc(ast::SchemaDocument& doc) {
  auto entities = collectEntities(doc);
  if (entities.empty()) return;
  extendSchemaWithFederationSchema(doc, std::move(entities));
  extendQueryWithFederationFields(doc);
  extensionToDefinition(doc);
}

}  // namespace quorb::gql::schema::schema_federation
