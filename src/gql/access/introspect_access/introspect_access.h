// The introspection access filter: a schema's introspection data reduced to
// what one access document reaches.
//
// Rules work on type names: an operation block governs the schema type of
// the same name in any letter case, a field rule the field of its name, and
// the rules below a field rule (its own set, else its type block's set) the
// field's type (each member type, for a union). A wildcard allows every
// field down to its depth (at depth 0 only scalar and enumeration fields).
// Argument lists keep the arguments they name; an argument governed by an
// input block reduces its input type to the allowed input fields. Every type
// that a kept type refers to is added whole, and types, fields and input
// fields come out in the source's order, interfaces in the order the source
// type lists them. Every directive is listed, with the arguments whose types
// are kept; the directives include and skip keep their condition (`if`, a
// Boolean) whatever the rules (any query may use them), and Boolean is
// added whole.
//
// The descent visits each (type, rules) pair once and each type under a
// wildcard once per larger depth, with an explicit work list: rules that
// lead back to themselves end, and deep or densely connected schemas need
// neither deep stacks nor time beyond their size. A reduction that would
// exceed `kMaxWork` steps is refused with an error rather than answered
// half-reduced.
//
// The source data and the access document are only read; any number of
// threads may filter the same data at once. The answer is the caller's.
#ifndef QUORB_GQL_ACCESS_INTROSPECT_ACCESS_INTROSPECT_ACCESS_H_
#define QUORB_GQL_ACCESS_INTROSPECT_ACCESS_INTROSPECT_ACCESS_H_

#include <memory>

#include "gql/access/access_ast/access_ast.h"
#include "libs/pkgerrors/error.h"
#include "pkg/introspection/data.h"

namespace quorb::gql::access::introspect_access {

inline constexpr size_t kMaxWork = 1'000'000;

// The reduced data; null (and no error) for no data. No access document is
// the error "invalid access doc".
Expected<std::unique_ptr<pkg::introspection::Data>> FilterSchemaAccessDoc(const pkg::introspection::Data* data,
                                                                          const access_ast::AccessDocument* access);

}  // namespace quorb::gql::access::introspect_access

#endif  // QUORB_GQL_ACCESS_INTROSPECT_ACCESS_INTROSPECT_ACCESS_H_
