// The canonical schema text: one textual form per schema document, the
// same bytes whatever order the document's collections were filled in.
//
// Groups in this order: schema block, scalars, enums, object types,
// inputs, interfaces, unions, directive definitions; entries by name,
// arguments by declaration number, applied directives by their text.
// Defaults and directive arguments are written back from their raw source
// text. Descriptions print as block strings; a triple quote inside one
// prints escaped so that the text always reads back.
//
// Printing sorts every printed applied-directive list in place: a document
// is printed by one thread, before it is published.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_PRINTER_SCHEMA_PRINTER_H_
#define QUORB_GQL_SCHEMA_SCHEMA_PRINTER_SCHEMA_PRINTER_H_

#include <string>

#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_printer {

// The canonical text of the document.
std::string PrintString(schema_ast::SchemaDocument& doc);
inline std::string PrintBytes(schema_ast::SchemaDocument& doc) { return PrintString(doc); }

// The text of one applied directive: "@name" and, with arguments,
// "(a: <raw>, b: <raw>)" in declaration order.
std::string PrintDirective(const schema_ast::Directive& d);

}  // namespace quorb::gql::schema::schema_printer

#endif  // QUORB_GQL_SCHEMA_SCHEMA_PRINTER_SCHEMA_PRINTER_H_
