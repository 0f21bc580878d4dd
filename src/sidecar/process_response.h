// Helpers of the response side that need no engine: null filling where
// access control removed nullable fields, and the nullability test it uses.
//
// All functions are pure and may be called from any thread.
#ifndef QUORB_SIDECAR_PROCESS_RESPONSE_H_
#define QUORB_SIDECAR_PROCESS_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/output.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar {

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
// False, with nothing written, when nothing changes. Throws a fault when
// the body nests too deep for the walk or the answer cannot be written.
bool FillNullsInto(std::string_view body, std::string_view operation_type_name,
                   const std::vector<gql::gqltypes::ConstErrorRef>& errors,
                   const gql::schema::schema_ast::SchemaDocument& schema, Answer& answer);

// The response-size error of `profile` for a body of `length` bytes, or
// null when the profile sets no limit or the body is within it (a body of
// exactly the limit passes). Sizes are compared in 64 bits.
gql::gqltypes::ErrorRef checkSizeConstraints(const contracts::Profile* profile, uint64_t length);

// Keeps the body answered for the post-processing worker: a copy, or for a
// body above kMaxKeptBodyBytes of an analysed request what the worker
// reads of it, read now.
void KeepBody(RequestData& rd, std::string_view body);

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_PROCESS_RESPONSE_H_
