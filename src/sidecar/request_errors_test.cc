/*
 * Checks the errors a request can be answered with: their texts, reasons and serialized form, and
 * the status they impose on the request. The first two tests feed tables of cases through one
 * helper, which also requires each reason to be a key of the reason table. The later tests pin
 * that table and its weights, then follow a running status through a series of errors to show that
 * it does not drop. Wording and counts are exact, so changing a message or adding a reason means
 * changing the expectation here too.
 */
#include "sidecar/request_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace quorb::sidecar {
namespace {

// One row of a table; name is printed with a failure, as the loop gives no other hint of which row
// broke.
struct Want {
  const char* name;
  gqltypes::ConstErrorRef err;
  std::string message;
  std::string reason;
};

// Each ASSERT leaves only this helper: the rest of the table is skipped, while the calling test
// carries on with its own checks.
void ExpectErrors(const std::vector<Want>& cases) {
  for (const auto& c : cases) {
    ASSERT_NE(c.err, nullptr) << c.name;
    EXPECT_EQ(c.err->Message, c.message) << c.name;
    EXPECT_EQ(c.err->GetReason(), c.reason) << c.name;
    ASSERT_TRUE(c.err->Extensions.has_value()) << c.name;
    EXPECT_EQ(c.err->Extensions->size(), 1u) << c.name << ": only the reason";
    // A reason missing from the table would impose no status, as the NONE case in StatusOnlyRises
    // shows.
    EXPECT_TRUE(ReasonsStatusMap().count(c.reason)) << c.name;
  }
}

TEST(RequestErrorsTest, FixedErrors) {
  ExpectErrors({
      {"InvalidGraphqlRequestError", InvalidGraphqlRequestError(), "invalid graphql request error",
       "INVALID_GRAPHQL_REQUEST"},
      {"RequestParseError", RequestParseError(), "request parse error", "REQUEST_PARSE_ERROR"},
      {"RateLimitExceedsError", RateLimitExceedsError(), "rate limit exceeded", "RATE_LIMIT"},
      {"EmptyOperationError", EmptyOperationError(), "empty operation", "EMPTY_OPERATION"},
      {"NamelessOperationError", NamelessOperationError(), "nameless operations are not allowed",
       "OPERATION_NAME_REQUIRED"},
      {"PiiViolationError", PiiViolationError(), "pii violation", "PII_VIOLATION"},
      {"IntrospectionBlockedError", IntrospectionBlockedError(), "introspection is blocked", "INTROSPECTION_BLOCKED"},
      {"RequestCanceledError", RequestCanceledError(), "request canceled", "REQUEST_CANCELED"},
      {"InvalidJWTTokenError", InvalidJWTTokenError(), "invalid jwt secret", "INVALID_TOKEN"},
      {"GetRequestNotAllowed", GetRequestNotAllowed(), "GET requests are not allowed", "INVALID_GRAPHQL_REQUEST"},
  });
  // Built once and shared, as pointers to const: a request records them in
  // its list, and nothing can change them.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*RateLimitExceedsError())>>);
  static_assert(std::is_same_v<decltype(gqltypes::Errors::errors)::value_type, gqltypes::ConstErrorRef>);
  // Two calls must give the same object, so the addresses are compared and not the contents.
  EXPECT_EQ(RateLimitExceedsError().get(), RateLimitExceedsError().get());
  gqltypes::Errors request;
  request.errors.push_back(RateLimitExceedsError());
  request.errors.push_back(MaxDepthExceededError(3, 2));
  EXPECT_EQ(request.errors.front().get(), RateLimitExceedsError().get());
  // The reason sits in Extensions, yet the serialized form shows the message alone.
  EXPECT_EQ(RateLimitExceedsError()->Serialize(), R"({"message":"rate limit exceeded"})");
  EXPECT_EQ(ErrConfigurationNotFound.Text(), "configuration not found");
  EXPECT_EQ(ErrProfileNotFound.Text(), "profile not found");
  EXPECT_EQ(ErrRoleNotFound.Text(), "role not found");
}

TEST(RequestErrorsTest, Constructors) {
  // The rows include edge values: a size of -1 against a limit of 0 is printed as it stands, and
  // 2147483647, the largest 32-bit signed int, comes out without wrapping.
  ExpectErrors({
      {"request size", MaxRequestSizeExceededError(2048, 1024),
       "request has size 2048 which is greater than configured max size 1024", "MAX_REQUEST_SIZE"},
      {"response size", MaxResponseSizeExceededError(-1, 0),
       "response has size -1 which is greater than configured max size 0", "MAX_RESPONSE_SIZE"},
      {"depth", MaxDepthExceededError(12, 10), "query has depth 12 which is greater than configured max depth 10",
       "MAX_DEPTH"},
      {"height", MaxHeightExceededError(7, 5), "query has height 7 which is greater than configured max height 5",
       "MAX_HEIGHT"},
      {"directives", MaxDirectivesCountExceededError(3, 2),
       "query has 3 directives which is greater than configured max directives of 2", "MAX_DIRECTIVES"},
      {"root queries", MaxRootQueriesCountExceededError(4, 1),
       "query has 4 root queries which is greater than configured max root queries of 1", "MAX_ROOT_QUERIES"},
      {"root mutations", MaxRootMutationsCountExceededError(2, 1),
       "query has 2 root mutations which is greater than configured max root mutations of 1", "MAX_ROOT_MUTATIONS"},
      {"aliases", MaxAliasesExceededError(2147483647, 3),
       "query has 2147483647 aliases which is greater than configured max aliases 3", "MAX_ALIASES"},
      {"input access", InvalidInputAccessError("User.email"), "invalid access User.email", "INVALID_ACCESS"},
      {"access", InvalidAccessError({}), "invalid access", "INVALID_ACCESS"},
      {"unknown field with access rules", UnknownFieldError(gqltypes::MakePath("a"), true), "invalid access",
       "INVALID_ACCESS"},
      {"unknown field", UnknownFieldError(gqltypes::MakePath("a"), false), "invalid field", "INVALID_ACCESS"},
  });
  // A local type with int members Line and Column, to show that the constructor takes locations of
  // a caller's own type and turns them into gqltypes::Location.
  struct Loc {
    int Line, Column;
  };
  // The dotted path is split at its dots, so query.user.0 gives three items, and the 0 stays a
  // string instead of becoming a list index.
  auto required = RequiredFieldMissingError("field id is required", "query.user.0", std::vector<Loc>{{2, 3}});
  EXPECT_EQ(required->GetReason(), "MISSING_REQUIRED_FIELD");
  EXPECT_EQ(required->Serialize(), R"({"message":"field id is required","path":["query","user","0"]})");
  // The location {2, 3} is kept on the error although the serialized text above leaves it out.
  EXPECT_EQ(required->Locations, (std::vector<gqltypes::Location>{{2, 3}}));
  EXPECT_EQ(InvalidAccessError({})->GetCode(), "invalid access");
  // With its flag true this error has the message and reason of an access error, but its code is
  // empty.
  EXPECT_EQ(UnknownFieldError({}, true)->GetCode(), "");
}

// The blocking access error is made once and shared: it is the error that
// InvalidAccessError makes without a path, in every form a request's
// answer, log or row takes of it.
TEST(RequestErrorsTest, TheSharedBlockingAccessErrorIsThePathlessAccessError) {
  const gqltypes::ConstErrorRef made = InvalidAccessError({});
  const gqltypes::ConstErrorRef& shared = BlockingInvalidAccessError();
  EXPECT_EQ(shared.get(), BlockingInvalidAccessError().get());
  EXPECT_EQ(shared->Serialize(), made->Serialize());
  EXPECT_EQ(shared->Text(), made->Text());
  EXPECT_EQ(shared->Message, made->Message);
  EXPECT_EQ(shared->GetCode(), made->GetCode());
  EXPECT_EQ(shared->Extensions, made->Extensions);
  EXPECT_EQ(shared->Path.Items(), made->Path.Items());
  EXPECT_EQ(shared->Locations, made->Locations);
  EXPECT_EQ(ImposedStatus(*shared), "BLOCKED");
}

TEST(RequestErrorsTest, ReasonTableAndWeights) {
  const auto& table = ReasonsStatusMap();
  // The 4 passed, 17 blocked and 6 exception entries below add up to 27, so no entry can have a
  // status outside these three. A new reason changes the total and one of the counts.
  EXPECT_EQ(table.size(), 27u);
  int passed = 0, blocked = 0, exception = 0;
  for (const auto& [reason, status] : table) {
    passed += status == "PASSED";
    blocked += status == "BLOCKED";
    exception += status == "EXCEPTION";
  }
  EXPECT_EQ(passed, 4);
  EXPECT_EQ(blocked, 17);
  EXPECT_EQ(exception, 6);
  EXPECT_EQ(table.at("SERVER_ERROR"), "PASSED");
  EXPECT_EQ(table.at("MAX_RESPONSE_SIZE"), "BLOCKED");
  EXPECT_EQ(table.at("REQUEST_ANALYZE_ERROR"), "EXCEPTION");
  EXPECT_FALSE(table.count("NONE"));
  EXPECT_FALSE(table.count("POST_PROCESS_PANIC"));
  // A higher weight wins: EXCEPTION outranks BLOCKED, which outranks PASSED.
  EXPECT_EQ(RequestStatusWeight(), (std::map<std::string, int, std::less<>>{{"PASSED", 1}, {"BLOCKED", 2}, {"EXCEPTION", 3}}));
}

TEST(RequestErrorsTest, StatusOnlyRises) {
  // Access errors: without a path the request is blocked; with one the
  // field is pruned and the request passes. UnknownFieldError never blocks.
  EXPECT_EQ(ImposedStatus(*InvalidAccessError({})), "BLOCKED");
  EXPECT_EQ(ImposedStatus(*InvalidAccessError(gqltypes::MakePath("user.email"))), "PASSED");
  EXPECT_EQ(ImposedStatus(*UnknownFieldError({}, true)), "PASSED");
  auto unknown = gqltypes::NewError("x");
  unknown->SetReason("NONE");
  EXPECT_EQ(ImposedStatus(*unknown), std::nullopt);

  std::string_view status = kStatusPassed;
  // Dereferences the optional unchecked, so it may be given only errors whose reason is in the
  // table.
  auto record = [&](const gqltypes::ConstErrorRef& e) { status = RaiseStatus(status, *ImposedStatus(*e)); };
  // From PASSED (1) the depth error raises the status to BLOCKED (2); SERVER_ERROR is PASSED (1)
  // and leaves it there; REQUEST_PANIC then takes it to EXCEPTION (3).
  record(MaxDepthExceededError(12, 10));
  EXPECT_EQ(status, "BLOCKED");
  auto server = gqltypes::NewError("upstream failed");
  server->SetReason("SERVER_ERROR");
  record(server);
  EXPECT_EQ(status, "BLOCKED");
  auto panic = gqltypes::NewError("fault");
  panic->SetReason("REQUEST_PANIC");
  record(panic);
  EXPECT_EQ(status, "EXCEPTION");
  // EXCEPTION has the highest weight, so nothing recorded later can lower it.
  record(RateLimitExceedsError());
  EXPECT_EQ(status, "EXCEPTION");
}

}  // namespace
}  // namespace quorb::sidecar
