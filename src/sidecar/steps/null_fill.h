// Step "null fill": where the access filter removed nullable fields, the
// upstream's answer lacks them; they are put back as null, written straight
// into the answer, so that the caller gets the shape its query asked for.
// A body that nests too deep for the walk is a fault of the response.
//
// The functions below are pure and may be called from any thread.
#ifndef QUORB_SIDECAR_STEPS_NULL_FILL_H_
#define QUORB_SIDECAR_STEPS_NULL_FILL_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "sidecar/output.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next NullFill(ResponseContext& c);

// Whether the field at the end of `items` (field names from the operation's
// root type `type_name` down) is declared non-null; its outermost wrapper
// decides (a non-null list counts as non-null). A union on the way is
// replaced by its first member, in declaration order, that defines the next
// field; an interface answers for its own fields. False for no items. A
// path that cannot be followed (an unknown type or field) answers true, so
// that no null is put where the schema may forbid one.
bool resolveType(const gql::schema::schema_ast::SchemaDocument& schema, std::string_view type_name,
                 std::span<const std::string> items);

// Puts null where access control removed nullable fields: for every
// recorded error with the code "invalid access" whose field is nullable,
// every object of the response at the error's name path (below "data",
// list indexes left out: every element of a list of objects) gets the
// field as null, added as its last member when absent. Values there that
// are not objects (null, for one) are left alone. The body is walked once
// and all edits are applied in one pass. None when nothing changes.
std::optional<std::string> fillNulls(std::string_view body, std::string_view operation_type_name,
                                     const std::vector<gql::gqltypes::ConstErrorRef>& errors,
                                     const gql::schema::schema_ast::SchemaDocument& schema);

// fillNulls writing the changed body into `answer` (empty before) as the
// body is walked: what it holds besides the body and the answer is the
// edits not yet written (those inside values that may still become null).
// Its working lists are the calling thread's, cleared for each call and
// kept up to a bound, so that once they have grown a fill allocates
// nothing beyond what the answer's output does. False, with nothing
// written, when nothing changes. Throws a fault when the body nests too
// deep for the walk or the answer cannot be written.
bool FillNullsInto(std::string_view body, std::string_view operation_type_name,
                   std::span<const gql::gqltypes::ConstErrorRef> errors,
                   const gql::schema::schema_ast::SchemaDocument& schema, Answer& answer);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_NULL_FILL_H_
