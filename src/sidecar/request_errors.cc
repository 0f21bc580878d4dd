/*
 * Builds the GraphQL errors the engine reports and works out how far each one moves a request's
 * status. Every error made here goes through one helper that sets its message, path, code and
 * reason; the fixed ones are made together once and shared, the others are made anew for each
 * call. From an error, ImposedStatus derives a status by its reason, with one exception for access
 * errors without a path, and RaiseStatus weighs that status against the current one. The two steps
 * are joined only by the status text, so a status named in the reason table needs a weight too, or
 * it would weigh 0 and never raise anything.
 */
#include "sidecar/request_errors.h"

#include <fmt/format.h>

#include <memory>

namespace quorb::sidecar {

namespace {

// An error made without a path or code gets empty ones, and ImposedStatus depends on that: only an
// error carrying the access code can block for want of a path. The reason is set here, while the
// error can still be changed; the fixed errors are then held as pointers to const.
gqltypes::ErrorRef Make(std::string message, std::string_view reason, gqltypes::Path path = {},
                        std::string code = {}) {
  auto e = gqltypes::NewError(std::move(message), std::move(path), std::move(code));
  e->SetReason(reason);
  return e;
}

// The fixed errors, in the order of the catalogue.
struct Fixed {
  gqltypes::ConstErrorRef invalid_graphql_request = Make("invalid graphql request error", "INVALID_GRAPHQL_REQUEST");
  gqltypes::ConstErrorRef request_parse = Make("request parse error", "REQUEST_PARSE_ERROR");
  gqltypes::ConstErrorRef rate_limit = Make("rate limit exceeded", "RATE_LIMIT");
  gqltypes::ConstErrorRef empty_operation = Make("empty operation", "EMPTY_OPERATION");
  gqltypes::ConstErrorRef nameless_operation = Make("nameless operations are not allowed", "OPERATION_NAME_REQUIRED");
  gqltypes::ConstErrorRef pii_violation = Make("pii violation", "PII_VIOLATION");
  gqltypes::ConstErrorRef introspection_blocked = Make("introspection is blocked", "INTROSPECTION_BLOCKED");
  gqltypes::ConstErrorRef request_canceled = Make("request canceled", "REQUEST_CANCELED");
  gqltypes::ConstErrorRef invalid_jwt = Make("invalid jwt secret", "INVALID_TOKEN");
  // Shares its reason with the first entry, so both impose BLOCKED and only the message tells them
  // apart.
  gqltypes::ConstErrorRef get_not_allowed = Make("GET requests are not allowed", "INVALID_GRAPHQL_REQUEST");
  gqltypes::ConstErrorRef schema_not_available = Make("schema is not available", "MISSING_SCHEMA");
  // The empty path matters: together with the code InvalidAccessError adds, it makes ImposedStatus
  // answer BLOCKED instead of the PASSED its reason has in the table.
  gqltypes::ConstErrorRef blocking_invalid_access = InvalidAccessError({});
};

// The first call builds the whole set, and C++ makes other threads wait until it is complete. The
// object is allocated and never deleted, so no destructor runs at exit and references to its
// members stay valid until the process ends.
const Fixed& FixedErrors() {
  static const Fixed* fixed = new Fixed();
  return *fixed;
}

}  // namespace

const gqltypes::ConstErrorRef& InvalidGraphqlRequestError() { return FixedErrors().invalid_graphql_request; }
const gqltypes::ConstErrorRef& RequestParseError() { return FixedErrors().request_parse; }
const gqltypes::ConstErrorRef& RateLimitExceedsError() { return FixedErrors().rate_limit; }
const gqltypes::ConstErrorRef& EmptyOperationError() { return FixedErrors().empty_operation; }
const gqltypes::ConstErrorRef& NamelessOperationError() { return FixedErrors().nameless_operation; }
const gqltypes::ConstErrorRef& PiiViolationError() { return FixedErrors().pii_violation; }
const gqltypes::ConstErrorRef& IntrospectionBlockedError() { return FixedErrors().introspection_blocked; }
const gqltypes::ConstErrorRef& RequestCanceledError() { return FixedErrors().request_canceled; }
const gqltypes::ConstErrorRef& InvalidJWTTokenError() { return FixedErrors().invalid_jwt; }
const gqltypes::ConstErrorRef& GetRequestNotAllowed() { return FixedErrors().get_not_allowed; }
const gqltypes::ConstErrorRef& SchemaNotAvailableError() { return FixedErrors().schema_not_available; }
const gqltypes::ConstErrorRef& BlockingInvalidAccessError() { return FixedErrors().blocking_invalid_access; }

// This and the limit errors below compare nothing: the caller has already found the limit
// exceeded. Where both arguments have the same type, swapping them still compiles and gives a
// false message; size 2048 with max 1024 reads "request has size 2048 which is greater than
// configured max size 1024".
gqltypes::ErrorRef MaxRequestSizeExceededError(int32_t size, int32_t max) {
  return Make(fmt::format("request has size {} which is greater than configured max size {}", size, max),
              "MAX_REQUEST_SIZE");
}
gqltypes::ErrorRef MaxResponseSizeExceededError(int64_t size, int32_t max) {
  return Make(fmt::format("response has size {} which is greater than configured max size {}", size, max),
              "MAX_RESPONSE_SIZE");
}
gqltypes::ErrorRef MaxDepthExceededError(int32_t depth, int32_t max) {
  return Make(fmt::format("query has depth {} which is greater than configured max depth {}", depth, max),
              "MAX_DEPTH");
}
gqltypes::ErrorRef MaxHeightExceededError(int32_t height, int32_t max) {
  return Make(fmt::format("query has height {} which is greater than configured max height {}", height, max),
              "MAX_HEIGHT");
}
gqltypes::ErrorRef MaxDirectivesCountExceededError(int32_t count, int32_t max) {
  return Make(
      fmt::format("query has {} directives which is greater than configured max directives of {}", count, max),
      "MAX_DIRECTIVES");
}
gqltypes::ErrorRef MaxRootQueriesCountExceededError(int32_t count, int32_t max) {
  return Make(
      fmt::format("query has {} root queries which is greater than configured max root queries of {}", count, max),
      "MAX_ROOT_QUERIES");
}
gqltypes::ErrorRef MaxRootMutationsCountExceededError(int32_t count, int32_t max) {
  return Make(fmt::format("query has {} root mutations which is greater than configured max root mutations of {}",
                          count, max),
              "MAX_ROOT_MUTATIONS");
}
gqltypes::ErrorRef MaxAliasesExceededError(int32_t count, int32_t max) {
  return Make(fmt::format("query has {} aliases which is greater than configured max aliases {}", count, max),
              "MAX_ALIASES");
}

// Has no code, so although its path is empty it does not block: ImposedStatus goes by the reason
// and answers PASSED.
gqltypes::ErrorRef InvalidInputAccessError(std::string_view name) {
  return Make(fmt::format("invalid access {}", name), "INVALID_ACCESS");
}

gqltypes::ErrorRef InvalidAccessError(gqltypes::Path path) {
  return Make("invalid access", "INVALID_ACCESS", std::move(path), std::string(kInvalidAccessCode));
}

// Both messages carry the same reason and no code, so the flag changes only the text; the imposed
// status is PASSED even when the path is empty.
gqltypes::ErrorRef UnknownFieldError(gqltypes::Path path, bool access_configured) {
  return Make(access_configured ? "invalid access" : "invalid field", "INVALID_ACCESS", std::move(path));
}

// Never destroyed: host threads may still meet them while the host exits.
const quorb::Error& ErrConfigurationNotFound =
    *new quorb::Error(libs::pkgerrors::New("configuration not found"));
const quorb::Error& ErrProfileNotFound = *new quorb::Error(libs::pkgerrors::New("profile not found"));
const quorb::Error& ErrRoleNotFound = *new quorb::Error(libs::pkgerrors::New("role not found"));

const std::map<std::string, int, std::less<>>& RequestStatusWeight() {
  static const auto* weights = new std::map<std::string, int, std::less<>>{
      {"PASSED", 1},
      {"BLOCKED", 2},
      {"EXCEPTION", 3},
  };
  return *weights;
}

// A reason used by a new error needs a row here, since ImposedStatus has no status for one that is
// missing. The transparent comparator std::less<> lets the lookup take a string_view without
// building a string.
const std::map<std::string, std::string, std::less<>>& ReasonsStatusMap() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"SERVER_ERROR", "PASSED"},
      {"INVALID_ACCESS", "PASSED"},
      {"PII_VIOLATION", "PASSED"},
      {"REQUEST_CANCELED", "PASSED"},
      {"INVALID_GRAPHQL_REQUEST", "BLOCKED"},
      {"REQUEST_PARSE_ERROR", "BLOCKED"},
      {"MAX_DEPTH", "BLOCKED"},
      {"MAX_HEIGHT", "BLOCKED"},
      {"MAX_DIRECTIVES", "BLOCKED"},
      {"MAX_REQUEST_SIZE", "BLOCKED"},
      {"MAX_ROOT_QUERIES", "BLOCKED"},
      {"MAX_ROOT_MUTATIONS", "BLOCKED"},
      {"MAX_ALIASES", "BLOCKED"},
      {"OPERATION_NAME_REQUIRED", "BLOCKED"},
      {"EMPTY_OPERATION", "BLOCKED"},
      {"MISSING_REQUIRED_FIELD", "BLOCKED"},
      {"RATE_LIMIT", "BLOCKED"},
      {"INTROSPECTION_BLOCKED", "BLOCKED"},
      {"REQUEST_VALIDATION_ERROR", "BLOCKED"},
      {"MAX_RESPONSE_SIZE", "BLOCKED"},
      {"INVALID_TOKEN", "BLOCKED"},
      {"MISSING_SCHEMA", "EXCEPTION"},
      {"MISSING_PROFILE", "EXCEPTION"},
      {"REQUEST_PANIC", "EXCEPTION"},
      {"RESPONSE_PANIC", "EXCEPTION"},
      {"REQUEST_READ_ERROR", "EXCEPTION"},
      {"REQUEST_ANALYZE_ERROR", "EXCEPTION"},
  };
  return *table;
}

namespace {
// Built when the library is loaded, in the catalogue's order: the fixed
// errors, then the weights and the reason table (the plain errors are
// constants of this file).
[[maybe_unused]] const bool kBuiltAtLoad = (FixedErrors(), RequestStatusWeight(), ReasonsStatusMap(), true);
}  // namespace

std::optional<std::string_view> ImposedStatus(const gqltypes::Error& err) {
  // Must come before the table lookup, which would give PASSED for INVALID_ACCESS.
  // InvalidAccessError with an empty path ends here as BLOCKED; with a path to a field it falls
  // through to the table and lets the request pass.
  if (err.GetCode() == kInvalidAccessCode && err.Path.Empty()) return kStatusBlocked;
  const auto& table = ReasonsStatusMap();
  auto it = table.find(err.ReasonView());
  if (it == table.end()) return std::nullopt;
  // The view points into the table's own string, which is never freed, so it may outlive `err`.
  return std::string_view(it->second);
}

std::string_view RaiseStatus(std::string_view current, std::string_view next) {
  const auto& weights = RequestStatusWeight();
  auto weight = [&](std::string_view s) {
    auto it = weights.find(s);
    return it == weights.end() ? 0 : it->second;
  };
  // The comparison is strict, so on equal weights `current` stays. From "PASSED" (1), "BLOCKED"
  // (2) wins; a later "PASSED" leaves "BLOCKED" in place; an empty `current` weighs 0 and gives
  // way to any listed status. The result views the chosen argument's text, which must outlive it.
  return weight(next) > weight(current) ? next : current;
}

}  // namespace quorb::sidecar
