// The request engine's catalogue of GraphQL errors, the reason table and
// the status weights.
//
// Every problem the engine reports to a client is a GraphQL error whose
// extensions hold exactly one member, "reason"; the reason decides the
// status the error imposes on the request ("PASSED", "BLOCKED",
// "EXCEPTION"), and a request's status only ever rises by weight.
//
// The fixed errors are built once, when the library is loaded, and are
// shared by every request that records them: they are handed out as
// pointers to const, so nothing can change them afterwards.
// The constructors build a new error per call. Everything here may be used
// from any thread.
#ifndef QUORB_SIDECAR_REQUEST_ERRORS_H_
#define QUORB_SIDECAR_REQUEST_ERRORS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "gql/gqltypes/path.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/contracts/request_stats.h"

namespace quorb::sidecar {

namespace gqltypes = gql::gqltypes;

// The code of the engine's access errors (`InvalidAccessError`).
inline constexpr std::string_view kInvalidAccessCode = "invalid access";

// Fixed errors (message, reason):
const gqltypes::ConstErrorRef& InvalidGraphqlRequestError();  // "invalid graphql request error", INVALID_GRAPHQL_REQUEST
const gqltypes::ConstErrorRef& RequestParseError();           // "request parse error", REQUEST_PARSE_ERROR
const gqltypes::ConstErrorRef& RateLimitExceedsError();       // "rate limit exceeded", RATE_LIMIT
const gqltypes::ConstErrorRef& EmptyOperationError();         // "empty operation", EMPTY_OPERATION
const gqltypes::ConstErrorRef& NamelessOperationError();  // "nameless operations are not allowed", OPERATION_NAME_REQUIRED
const gqltypes::ConstErrorRef& PiiViolationError();          // "pii violation", PII_VIOLATION
const gqltypes::ConstErrorRef& IntrospectionBlockedError();  // "introspection is blocked", INTROSPECTION_BLOCKED
const gqltypes::ConstErrorRef& RequestCanceledError();       // "request canceled", REQUEST_CANCELED
const gqltypes::ConstErrorRef& InvalidJWTTokenError();       // "invalid jwt secret", INVALID_TOKEN
const gqltypes::ConstErrorRef& GetRequestNotAllowed();       // "GET requests are not allowed", INVALID_GRAPHQL_REQUEST
const gqltypes::ConstErrorRef& SchemaNotAvailableError();    // "schema is not available", MISSING_SCHEMA
// InvalidAccessError without a path (the error that blocks a request), made
// once.
const gqltypes::ConstErrorRef& BlockingInvalidAccessError();

// Constructors; the measured value comes first, the configured maximum
// second. Messages write the numbers in decimal.
gqltypes::ErrorRef MaxRequestSizeExceededError(int32_t size, int32_t max);   // MAX_REQUEST_SIZE
// The response size is measured in 64 bits: a body may exceed 2 GiB.
gqltypes::ErrorRef MaxResponseSizeExceededError(int64_t size, int32_t max);  // MAX_RESPONSE_SIZE
gqltypes::ErrorRef MaxDepthExceededError(int32_t depth, int32_t max);        // MAX_DEPTH
gqltypes::ErrorRef MaxHeightExceededError(int32_t height, int32_t max);      // MAX_HEIGHT
gqltypes::ErrorRef MaxDirectivesCountExceededError(int32_t count, int32_t max);     // MAX_DIRECTIVES
gqltypes::ErrorRef MaxRootQueriesCountExceededError(int32_t count, int32_t max);    // MAX_ROOT_QUERIES
gqltypes::ErrorRef MaxRootMutationsCountExceededError(int32_t count, int32_t max);  // MAX_ROOT_MUTATIONS
gqltypes::ErrorRef MaxAliasesExceededError(int32_t count, int32_t max);             // MAX_ALIASES

// MISSING_REQUIRED_FIELD, built by FromExternalError: `dotted_path` is the
// document path's dot-delimited text; `locations` any list of records with
// Line and Column.
template <class Locations>
gqltypes::ErrorRef RequiredFieldMissingError(std::string message, std::string_view dotted_path,
                                             const Locations& locations) {
  return gqltypes::FromExternalError("MISSING_REQUIRED_FIELD", std::move(message), dotted_path, locations);
}

// "invalid access <name>", INVALID_ACCESS, no path.
gqltypes::ErrorRef InvalidInputAccessError(std::string_view name);
// "invalid access", INVALID_ACCESS, the given path (may be empty) and the
// code "invalid access": without a path it blocks the request.
gqltypes::ErrorRef InvalidAccessError(gqltypes::Path path);
// "invalid access" when access rules are configured, else "invalid field";
// INVALID_ACCESS, the given path, no code.
gqltypes::ErrorRef UnknownFieldError(gqltypes::Path path, bool access_configured);

// Plain errors of profile and role lookup.
extern const quorb::Error& ErrConfigurationNotFound;  // "configuration not found"
extern const quorb::Error& ErrProfileNotFound;        // "profile not found"
extern const quorb::Error& ErrRoleNotFound;           // "role not found"

// Request statuses.
using contracts::kStatusBlocked;
using contracts::kStatusException;
using contracts::kStatusPassed;

// reason -> status, 27 rows.
const std::map<std::string, std::string, std::less<>>& ReasonsStatusMap();
// status -> weight: PASSED 1, BLOCKED 2, EXCEPTION 3.
const std::map<std::string, int, std::less<>>& RequestStatusWeight();

// The status `err` imposes: its reason's status in the table, but BLOCKED
// for an access error (code "invalid access") without a path. None when
// the reason is not in the table. The text lives as long as the process.
std::optional<std::string_view> ImposedStatus(const gqltypes::Error& err);

// The request status after imposing `next` on `current`: `next` only when
// its weight is greater (unknown statuses weigh 0), so a status never falls.
// The result is one of the two arguments.
std::string_view RaiseStatus(std::string_view current, std::string_view next);

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_REQUEST_ERRORS_H_
