// Merging schema documents and type-system extensions.
//
// `CombineSchemaDocs` merges the documents parsed from several sources into
// one; the Import operations merge one extension node into a document and
// are also called by the parser for extensions inside one source. Nodes are
// not copied: the result refers to the input documents' nodes and merging
// changes base nodes in place, so the inputs are consumed.
//
// The first failure stops a combination; the caller then gets no document.
// Nothing here keeps state or takes a lock.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_COMBINE_SCHEMA_COMBINE_H_
#define QUORB_GQL_SCHEMA_SCHEMA_COMBINE_SCHEMA_COMBINE_H_

#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::schema::schema_combine {

namespace ast = schema_ast;
using gqltypes::ErrorRef;

// One document: returned as it is. Otherwise a new document holding every
// input's definitions ("redefined type" and the like on a clash between
// documents), then their extensions merged.
Expected<ast::SchemaDocumentPtr> CombineSchemaDocs(const std::vector<ast::SchemaDocumentPtr>& docs);

ErrorRef ImportSchemaExtension(ast::SchemaDocument& doc, const ast::Schema& ext);
ErrorRef ImportScalarExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Scalar>& ext);
ErrorRef ImportTypeExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Type>& ext);
ErrorRef ImportInterfaceExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Interface>& ext);
ErrorRef ImportInputExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Input>& ext);
ErrorRef ImportUnionExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Union>& ext);
ErrorRef ImportEnumExtension(ast::SchemaDocument& doc, const std::shared_ptr<ast::Enum>& ext);

// `existing` followed by `added`; a name applied twice needs a repeatable
// definition in `doc`. On failure `merged` is left empty.
ErrorRef ImportDirectives(const ast::SchemaDocument& doc, const ast::DirectiveList& existing,
                          const ast::DirectiveList& added, ast::DirectiveList& merged);

}  // namespace quorb::gql::schema::schema_combine

#endif  // QUORB_GQL_SCHEMA_SCHEMA_COMBINE_SCHEMA_COMBINE_H_
