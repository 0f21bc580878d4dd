/*
 * Validates a document by walking it once with a visitor that looks up applied directives and
 * field types in the document itself. The visitor owns the walker, so its callbacks reach the
 * document and report problems through it. ValidateDoc then takes the collected list, adds the
 * root operation check and turns a nonempty list into a single error.
 */
#include "gql/schema/schema_validate/schema_validate.h"

#include <algorithm>

#include "gql/schema/schema_walker/schema_walker.h"

namespace quorb::gql::schema::schema_validate {

namespace {

gqltypes::ErrorRef Located(std::string message, const ast::Position& pos) {
  auto e = gqltypes::NewError(std::move(message));
  e->Locations.push_back(gqltypes::Location{pos.Line, pos.Column});
  return e;
}

class Validator : public schema_walker::VisitDirectiveVisitor, public schema_walker::VisitFieldDefinitionVisitor {
 public:
  schema_walker::Walker walker;

  void VisitDirective(int, ast::Directive& d) override {
    const ast::DirectiveDefinition* def = walker.Doc()->DirectiveDefinitions.Get(d.Name);
    if (!def) {
      walker.Error(Located("Directive definition " + d.Name + " not found", d.Position));
      // Without a definition there are no locations to compare, so one use gives at most one
      // error.
      return;
    }
    if (std::find(def->Locations.begin(), def->Locations.end(), d.Location) == def->Locations.end()) {
      walker.Error(ErrorInvalidDirectiveLocation(d));
    }
  }

  void VisitFieldDefinition(ast::Field& f) override {
    const ast::SchemaDocument& doc = *walker.Doc();
    // The name inside any list wrapping: for [Foo!] it is Foo.
    std::string_view name = f.Type.Name();
    if (doc.Scalars.Has(name) || doc.Types.Has(name) || doc.Inputs.Has(name) || doc.Interfaces.Has(name) ||
        doc.Enums.Has(name) || doc.Unions.Has(name)) {
      return;
    }
    walker.Error(ErrorTypeNotFound(f.Type));
  }
};

}  // namespace

gqltypes::ErrorRef ErrorInvalidDirectiveLocation(const ast::Directive& d) {
  return Located("Directive '" + d.Name + "' is found on '" + d.Location + "', which is invalid location.",
                 d.Position);
}

gqltypes::ErrorRef ErrorTypeNotFound(const ast::TypeDefinition& t) {
  return Located("Type '" + std::string(t.Name()) + "' not found", t.Position);
}

gqltypes::ErrorRef ErrorNoRootOperations() { return gqltypes::NewError("no root operations defined"); }

Error ValidateDoc(ast::SchemaDocument& doc) {
  Validator v;
  // One object serves as both visitors, so it is registered once for each role.
  v.walker.RegisterVisitDirectiveVisitor(&v);
  v.walker.RegisterVisitFieldDefinitionVisitor(&v);
  v.walker.Walk(doc);
  std::vector<gqltypes::ConstErrorRef> errors = v.walker.Errors().List();
  // Appended after the walk, which is what keeps this message last.
  if (!doc.Schema || doc.Schema->Operations.empty()) errors.push_back(ErrorNoRootOperations());
  if (errors.empty()) return Error();
  return gqltypes::AsError(gqltypes::GqlErrors(std::move(errors)));
}

}  // namespace quorb::gql::schema::schema_validate
