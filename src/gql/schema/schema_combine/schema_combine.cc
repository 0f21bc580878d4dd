/*
 * Merges several parsed schema documents into one, in two passes. The first copies each definition
 * that is not an extension and refuses a name defined twice; the second folds extensions and
 * schema blocks into the result. Splitting the work lets an extension come in an earlier document
 * than the type it extends. Nodes are shared with the input documents, not cloned, so folding an
 * extension also changes the input's node. After an error, the inputs may be partly merged and
 * should not be used again.
 */
#include "gql/schema/schema_combine/schema_combine.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gql/schema/schema_errors/schema_errors.h"

namespace quorb::gql::schema::schema_combine {

namespace errs = schema_errors;

// On success merged holds the existing directives followed by the added ones; on an error it is
// empty. A definition is looked up only when a name repeats: with existing @a and added @b @b, the
// first @b passes unchecked and the second needs a repeatable definition of b. Repeats within
// existing alone are not examined.
ErrorRef ImportDirectives(const ast::SchemaDocument& doc, const ast::DirectiveList& existing,
                          const ast::DirectiveList& added, ast::DirectiveList& merged) {
  // A count per name keeps the merge linear: a directive clashes with every
  // earlier one of its name, and one definition decides them all.
  std::unordered_map<std::string_view, int> count;
  for (const auto& d : existing) ++count[d->Name];
  ast::DirectiveList out = existing;
  for (const auto& d : added) {
    int& n = count[d->Name];
    if (n > 0) {
      const ast::DirectiveDefinition* def = doc.DirectiveDefinitions.Get(d->Name);
      if (!def) {
        merged.clear();
        return errs::ErrorNoDirectiveDefinition(*d);
      }
      if (!def->Repeatable) {
        merged.clear();
        return errs::ErrorDirectiveAlreadyDefined(*d);
      }
    }
    ++n;
    out.push_back(d);
  }
  merged = std::move(out);
  return nullptr;
}

namespace {

// The merge is built in a separate list because base is read while it runs. An error leaves base
// with an empty list, so the caller has to give up the document.
ErrorRef MergeDirectivesInto(const ast::SchemaDocument& doc, ast::DirectiveList& base, const ast::DirectiveList& added) {
  ast::DirectiveList merged;
  ErrorRef err = ImportDirectives(doc, base, added, merged);
  base = std::move(merged);
  return err;
}

// Moves ext's fields into base, in name order; a field base already has is
// refused with `override_error`.
template <class Node, class OverrideError>
ErrorRef MergeFields(Node& base, const Node& ext, OverrideError override_error) {
  // Name order makes the clash reported first the same on each run. Fields before it stay merged:
  // with base {b} and ext {a, b}, a is added and then b is refused. The extension keeps its own
  // entries.
  for (const auto& p : ext.Fields.Ordered()) {
    if (base.Fields.Has(p.Key)) return override_error(*p.Val);
    base.Fields.Set(p.Key, *ext.Fields.Find(p.Key));
  }
  return nullptr;
}

// Stores the extension node itself, still marked as one, when there is nothing to extend. If two
// documents each extend a missing Query, the first extension is stored and the second is merged
// into it.
template <class Node, class Map>
bool StoreIfMissing(Map& map, const std::shared_ptr<Node>& ext) {
  if (map.Has(ext->Name)) return false;
  map.Set(ext->Name, ext);
  return true;
}

template <class Map>
Error CopyCollection(const Map& from, Map& into, std::string_view message) {
  for (const auto& [name, node] : from) {
    // Extensions wait for the second pass, when the definitions of all documents are in place.
    if (node->Extend) continue;
    if (into.Has(name)) return libs::pkgerrors::New(std::string(message));
    into.Set(name, node);
  }
  return Error();
}

// The order of the collections decides which error is returned when several names clash. The
// schema block is not copied here; ImportSchemaExtension merges it later.
Error CopyDoc(const ast::SchemaDocument& from, ast::SchemaDocument& into) {
  if (auto e = CopyCollection(from.Scalars, into.Scalars, "redefined scalar")) return e;
  if (auto e = CopyCollection(from.Types, into.Types, "redefined type")) return e;
  if (auto e = CopyCollection(from.Inputs, into.Inputs, "redefined inputs")) return e;
  if (auto e = CopyCollection(from.Interfaces, into.Interfaces, "redefined interface")) return e;
  // Directive definitions have no extension form in GraphQL, so this loop has no such test.
  for (const auto& [name, node] : from.DirectiveDefinitions) {
    if (into.DirectiveDefinitions.Has(name)) return libs::pkgerrors::New("redefined directive");
    into.DirectiveDefinitions.Set(name, node);
  }
  if (auto e = CopyCollection(from.Enums, into.Enums, "redefined enums")) return e;
  if (auto e = CopyCollection(from.Unions, into.Unions, "redefined unions")) return e;
  return Error();
}

template <class Map, class Import>
ErrorRef ImportExtensions(ast::SchemaDocument& combined, const Map& from, Import import) {
  // Walks the source document's map while the import writes to the combined one, so the iteration
  // is not disturbed.
  for (const auto& [name, node] : from) {
    if (!node->Extend) continue;
    if (auto e = import(combined, node)) return e;
  }
  return nullptr;
}

}  // namespace

// Needs doc.Schema to be set. Each root kind may be given once over all merged blocks: a second
// one that names query is refused, even if it names the same type.
ErrorRef ImportSchemaExtension(ast::SchemaDocument& doc, const ast::Schema& ext) {
  ast::Schema& base = *doc.Schema;
  for (std::string_view kind : {"query", "mutation", "subscription"}) {
    const std::string* type_name = ext.Operations.Get(kind);
    if (!type_name) continue;
    if (base.Operations.Has(kind)) return errs::ErrorSchemaExtensionOverridesOperation(ext, kind);
    base.Operations.Set(kind, *type_name);
  }
  if (auto e = MergeDirectivesInto(doc, base.Directives, ext.Directives)) return e;
  // The first block with a position gives the merged schema its position; later ones do not
  // replace it.
  if (base.Position.IsEmpty()) base.Position = ext.Position;
  return nullptr;
}

ErrorRef ImportScalarExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Scalar>& ext) {
  if (StoreIfMissing(doc.Scalars, ext)) return nullptr;
  return MergeDirectivesInto(doc, doc.Scalars.Get(ext->Name)->Directives, ext->Directives);
}

ErrorRef ImportTypeExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Type>& ext) {
  if (StoreIfMissing(doc.Types, ext)) return nullptr;
  ast::Type& base = *doc.Types.Get(ext->Name);
  // The node may already be the stored one; merged with itself, each of its fields would count as
  // an override.
  if (&base == ext.get()) return nullptr;
  if (auto e = MergeFields(base, *ext, [](const ast::Field& f) { return errs::ErrorTypeExtensionFieldOverride(f); })) {
    return e;
  }
  // Interface names keep their order, base's first: [A] extended by [B, C] gives [A, B, C], while
  // an extension that names A again is refused. The fields are already merged by then.
  std::unordered_set<std::string_view> have(base.Implements.begin(), base.Implements.end());
  std::vector<std::string> added;
  for (const auto& name : ext->Implements) {
    if (have.count(name)) return errs::ErrorTypeExtensionInterfaceOverride(ext->Position, name);
    added.push_back(name);
  }
  // Appended after the checks: the set holds views of base's names.
  for (auto& name : added) base.Implements.push_back(std::move(name));
  return MergeDirectivesInto(doc, base.Directives, ext->Directives);
}

ErrorRef ImportInterfaceExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Interface>& ext) {
  if (StoreIfMissing(doc.Interfaces, ext)) return nullptr;
  ast::Interface& base = *doc.Interfaces.Get(ext->Name);
  // Same guard as for types: a node is not merged into itself.
  if (&base == ext.get()) return nullptr;
  if (auto e = MergeFields(base, *ext,
                           [](const ast::Field& f) { return errs::ErrorInterfaceExtensionFieldOverride(f); })) {
    return e;
  }
  return MergeDirectivesInto(doc, base.Directives, ext->Directives);
}

ErrorRef ImportInputExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Input>& ext) {
  if (StoreIfMissing(doc.Inputs, ext)) return nullptr;
  ast::Input& base = *doc.Inputs.Get(ext->Name);
  if (&base == ext.get()) return nullptr;
  if (auto e = MergeFields(base, *ext, [](const ast::Field& f) { return errs::ErrorInputExtensionFieldOverride(f); })) {
    return e;
  }
  return MergeDirectivesInto(doc, base.Directives, ext->Directives);
}

ErrorRef ImportUnionExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Union>& ext) {
  if (StoreIfMissing(doc.Unions, ext)) return nullptr;
  ast::Union& base = *doc.Unions.Get(ext->Name);
  if (&base == ext.get()) return nullptr;
  // Members are taken in name order, so the clash reported first does not depend on how the
  // extension was written.
  for (const auto& p : ext->Values.Ordered()) {
    if (base.Values.Has(p.Key)) return errs::ErrorUnionExtensionValueOverride(*p.Val);
    base.Values.Set(p.Key, *ext->Values.Find(p.Key));
  }
  return MergeDirectivesInto(doc, base.Directives, ext->Directives);
}

ErrorRef ImportEnumExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Enum>& ext) {
  if (StoreIfMissing(doc.Enums, ext)) return nullptr;
  ast::Enum& base = *doc.Enums.Get(ext->Name);
  if (&base == ext.get()) return nullptr;
  // New values are added beside the base's own: {X} extended by {Y} gives X and Y, while an
  // extension that repeats X is refused.
  for (const auto& [name, value] : ext->Values) {
    if (base.Values.Has(name)) return errs::ErrorEnumExtensionValueOverride(*value);
    base.Values.Set(name, value);
  }
  return MergeDirectivesInto(doc, base.Directives, ext->Directives);
}

Expected<ast::SchemaDocumentPtr> CombineSchemaDocs(const std::vector<ast::SchemaDocumentPtr>& docs) {
  // A lone document is returned as the same object, with its extensions still separate. An empty
  // list goes on and yields a fresh document.
  if (docs.size() == 1) return docs.front();
  auto combined = ast::NewSchemaDocument();
  for (const auto& d : docs) {
    if (auto e = CopyDoc(*d, *combined)) return Unexpected(e);
  }
  auto fail = [](const ErrorRef& e) { return Unexpected(gqltypes::AsError(e)); };
  // Scalar extensions of all documents go first, so an error in one is returned before errors of
  // other kinds. Directive definitions are complete by now, which the repeat check in
  // ImportDirectives relies on.
  for (const auto& d : docs) {
    if (auto e = ImportExtensions(*combined, d->Scalars, ImportScalarExtension)) return fail(e);
  }
  for (const auto& d : docs) {
    // A document without a schema block has a null pointer here. Each block present is merged like
    // an extension, whether or not it was written as one.
    if (d->Schema) {
      if (auto e = ImportSchemaExtension(*combined, *d->Schema)) return fail(e);
    }
    if (auto e = ImportExtensions(*combined, d->Enums, ImportEnumExtension)) return fail(e);
    if (auto e = ImportExtensions(*combined, d->Unions, ImportUnionExtension)) return fail(e);
    if (auto e = ImportExtensions(*combined, d->Types, ImportTypeExtension)) return fail(e);
    if (auto e = ImportExtensions(*combined, d->Interfaces, ImportInterfaceExtension)) return fail(e);
    if (auto e = ImportExtensions(*combined, d->Inputs, ImportInputExtension)) return fail(e);
  }
  return combined;
}

}  // namespace quorb::gql::schema::schema_combine
