#include "sidecar/process_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/request_errors.h"
#include "sidecar/steps/respond.h"
#include "sidecar/testing_engine.h"

namespace quorb::sidecar {
namespace {

using gql::gqltypes::ConstErrorRef;
using gql::gqltypes::Path;
using gql::gqltypes::PathItem;
using testing::BuildSchema;
using testing::ResponseEngine;

constexpr std::string_view kSchema = R"(
type Query { me: User users: [User] grid: [[User]] search: [Result] node: Node strict: [User!]! }
type User implements Node { id: ID! name: String email: String tags: [String!]! friend: User }
type Robot { id: ID! serial: String }
type Admin { id: ID! email: String! }
union Result = Robot | User
union Staff = Admin | User
interface Node { id: ID! name: String }
extend type Query { staff: Staff }
)";

const gql::schema::schema_ast::SchemaDocument& Doc() {
  static const contracts::SchemaConstPtr schema = BuildSchema(kSchema);
  return *schema->Doc;
}

ConstErrorRef Removed(std::vector<PathItem> items) { return InvalidAccessError(Path(std::move(items))); }

TEST(FillNullsTest, ResolveTypeFollowsListsUnionsAndInterfaces) {
  struct Case {
    std::vector<std::string> items;
    bool required;
  };
  const Case cases[] = {
      {{}, false},
      {{"me"}, false},
      {{"strict"}, true},  // a non-null list counts as non-null
      {{"users", "email"}, false},
      {{"users", "id"}, true},
      {{"users", "tags"}, true},
      {{"grid", "name"}, false},  // through two list levels
      {{"me", "friend", "email"}, false},
      {{"search", "email"}, false},  // the one member that defines the field
      {{"search", "serial"}, false},
      {{"staff", "email"}, true},  // the first member declared wins: Admin
      {{"node", "name"}, false},   // an interface answers for its own fields
      {{"users", "nickname"}, true},  // cannot be followed: no null put there
      {{"nothing", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items));
    EXPECT_EQ(resolveType(Doc(), "Query", c.items), c.required);
  }
}

TEST(FillNullsTest, NullsGoWhereAccessRemovedNullableFields) {
  struct Case {
    const char* name;
    std::vector<ConstErrorRef> errors;
    const char* body;
    const char* want;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"every element of a list of objects",
       {Removed({"users", "email"})},
       R"({"data":{"users":[{"id":"1"},{"id":"2","name":"B"}]}})",
       R"({"data":{"users":[{"id":"1","email":null},{"id":"2","name":"B","email":null}]}})"},
      {"an object and an empty one", {Removed({"me", "email"}), Removed({"me", "name"})},
       R"({"data":{"me":{}}})", R"({"data":{"me":{"email":null,"name":null}}})"},
      {"a present value becomes null, an absent member is added", {Removed({"me", "email"}), Removed({"me", "name"})},
       R"({"data":{"me":{"email":"a@b.test","id":"1"}}})", R"({"data":{"me":{"email":null,"id":"1","name":null}}})"},
      {"white space is kept", {Removed({"me", "email"})}, "{ \"data\" : { \"me\" : { \"id\" : 1 } } }",
       "{ \"data\" : { \"me\" : { \"id\" : 1 ,\"email\":null} } }"},
      {"a null object stays null", {Removed({"me", "email"})}, R"({"data":{"me":null}})", nullptr},
      {"a non-null field is left alone", {Removed({"users", "id"})}, R"({"data":{"users":[{"name":"A"}]}})", nullptr},
      {"nested lists", {Removed({"grid", "email"})}, R"({"data":{"grid":[[{"id":1}],[{"id":2},{"id":3}]]}})",
       R"({"data":{"grid":[[{"id":1,"email":null}],[{"id":2,"email":null},{"id":3,"email":null}]]}})"},
      {"inside a union's elements", {Removed({"search", "email"})}, R"({"data":{"search":[{"id":1},{"id":2}]}})",
       R"({"data":{"search":[{"id":1,"email":null},{"id":2,"email":null}]}})"},
      {"a union member that requires the field", {Removed({"staff", "email"})}, R"({"data":{"staff":{"id":1}}})",
       nullptr},
      {"deeper objects", {Removed({"me", "friend", "email"})}, R"({"data":{"me":{"friend":{"id":1}}}})",
       R"({"data":{"me":{"friend":{"id":1,"email":null}}}})"},
      {"an object removed whole swallows the nulls inside it",
       {Removed({"me", "friend", "email"}), Removed({"me", "friend"})},
       R"({"data":{"me":{"friend":{"id":1}}}})", R"({"data":{"me":{"friend":null}}})"},
      {"errors without the access code are ignored", {UnknownFieldError(Path({PathItem("me"), PathItem("email")}), true)},
       R"({"data":{"me":{}}})", nullptr},
      {"outside data nothing changes", {Removed({"me", "email"})}, R"({"errors":[{"me":{}}],"data":null})", nullptr},
      {"one field named twice is filled once", {Removed({"me", "email"}), Removed({"me", "email"})},
       R"({"data":{"me":{}}})", R"({"data":{"me":{"email":null}}})"},
      {"an object whose members do not read is left as written", {Removed({"me", "email"})},
       R"({"data":{"me":{"id" 1}}})", nullptr},
      {"also when some members read before the fault", {Removed({"me", "email"}), Removed({"me", "name"})},
       R"({"data":{"me":{"email":"a@b.test","id" 1}}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = fillNulls(c.body, "Query", c.errors, Doc());
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FillNullsTest, ALongListIsFilledInOnePass) {
  // 20,000 elements: one walk and one copy (a value set per path would
  // copy the body once per element).
  std::string body = R"({"data":{"users":[)";
  std::string want = body;
  for (int i = 0; i < 20000; ++i) {
    const std::string sep = i ? "," : "";
    body += sep + R"({"id":)" + std::to_string(i) + "}";
    want += sep + R"({"id":)" + std::to_string(i) + R"(,"email":null})";
  }
  body += "]}}";
  want += "]}}";
  EXPECT_EQ(fillNulls(body, "Query", {Removed({"users", "email"})}, Doc()), want);
}

ServiceInfo ResponseSettings(bool extensions_output, std::optional<int32_t> max_response = std::nullopt,
                     std::vector<ent::types::PII> pii = {}) {
  config_service::ConfigService service;
  service.EnableExtensionsOutput = extensions_output;
  contracts::Profile profile;
  profile.Name = "p";
  profile.Security.emplace();
  profile.Security->MaxResponseSizeBytes = max_response;
  if (!pii.empty()) profile.Security->Pii = pii;
  profile.RateLimit.emplace();
  profile.RateLimit->Name = "p";
  profile.RateLimit->Calls = {{"Query.users", ent::types::CompactNumber(5), ent::types::Duration(std::chrono::minutes(1))}};
  profile.RateLimit->Credits = {{ent::types::Duration(std::chrono::hours(1)), ent::types::CompactNumber(100)}};
  return testing::WithProfile(kSchema, std::move(profile), std::move(service));
}

TEST(ProcessResponseTest, ResponseSizeLimitIsInclusive) {
  const std::string body = R"({"data":{"me":{"id":"1"}}})";  // 26 bytes
  for (int32_t max : {26, 25}) {
    SCOPED_TRACE(max);
    ResponseEngine e(ResponseSettings(false, max));
    auto rd = e.Record("p");
    const std::string answer = e.Respond(*rd, body);
    if (max == 26) {
      EXPECT_EQ(answer, body);
      EXPECT_EQ(rd->QueryData.Status, "PASSED");
      EXPECT_EQ(rd->originalResponseBody, body);
    } else {
      EXPECT_EQ(answer,
                R"({"data":null,"extensions":{},"errors":[{"message":"response has size 26 which is greater than configured max size 25"}]})");
      EXPECT_EQ(rd->QueryData.Status, "BLOCKED");
      EXPECT_EQ(rd->originalResponseBody, std::nullopt);
    }
    EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(answer.size()));
    EXPECT_GT(rd->QueryData.Duration, 0);
  }
}

TEST(ProcessResponseTest, SizesBeyondTwoGibibytesAreNotNegative) {
  contracts::Profile profile;
  profile.Security.emplace();
  EXPECT_EQ(checkSizeConstraints(&profile, 3'000'000'000), nullptr);  // no limit set
  profile.Security->MaxResponseSizeBytes = 100;
  EXPECT_EQ(checkSizeConstraints(&profile, 100), nullptr);
  // 2^32 + 50 would read as 50 in 32 bits, and 3e9 as a negative number.
  for (uint64_t size : {uint64_t{101}, uint64_t{3'000'000'000}, (uint64_t{1} << 32) + 50}) {
    gql::gqltypes::ErrorRef err = checkSizeConstraints(&profile, size);
    ASSERT_NE(err, nullptr) << size;
    EXPECT_EQ(err->Message, "response has size " + std::to_string(size) + " which is greater than configured max size 100");
    EXPECT_EQ(err->GetReason(), "MAX_RESPONSE_SIZE");
  }
  EXPECT_EQ(checkSizeConstraints(nullptr, 3'000'000'000), nullptr);
}

TEST(ProcessResponseTest, LimitsOfABlockedRequestAreNotApplied) {
  ResponseEngine e(ResponseSettings(false, 1, {ent::types::PII::kSSN}));
  auto rd = e.Record("p");
  rd->RecordGQLError(RateLimitExceedsError());
  const std::string answer = e.Respond(*rd, R"({"data":{"me":{"ssn":"123-45-6789"}}})");
  EXPECT_EQ(answer, R"({"data":{"me":{"ssn":"123-45-6789"}},"errors":[{"message":"rate limit exceeded"}]})");
  EXPECT_EQ(rd->QueryData.Tags, std::vector<std::string>{});
  EXPECT_EQ(rd->Errors.errors.size(), 1u);
  EXPECT_EQ(rd->originalResponseBody, std::nullopt);
}

TEST(ProcessResponseTest, PersonalDataIsTaggedAndTheStatusStays) {
  ResponseEngine e(ResponseSettings(false, std::nullopt, {ent::types::PII::kCreditCard}));
  auto rd = e.Record("p");
  const std::string body = R"({"data":{"me":{"card":"4111-1111-1111-1111"}}})";
  EXPECT_EQ(e.Respond(*rd, body),
            R"({"data":{"me":{"card":"4111-1111-1111-1111"}},"errors":[{"message":"pii violation"}]})");
  EXPECT_EQ(rd->QueryData.Status, "PASSED");
  EXPECT_EQ(rd->QueryData.Tags, std::vector<std::string>{"pii"});
  ASSERT_EQ(rd->Errors.errors.size(), 1u);
  EXPECT_EQ(rd->Errors.errors[0]->GetReason(), "PII_VIOLATION");
  EXPECT_EQ(rd->originalResponseBody, body);
}

TEST(ProcessResponseTest, TheRateLimitExtensionGoesOutWithExtensionsOutputOn) {
  ResponseEngine e(ResponseSettings(true));
  auto rd = e.Record("p");
  rd->QueryData.UserID = "u1";
  const std::string answer = e.Respond(*rd, R"({"data":{"users":[]}})");
  EXPECT_EQ(answer,
            R"({"data":{"users":[]},"extensions":{"quorb":{"rate_limiter":{"calls":[{"path":"Query.users","calls_left":5,"resets":"1m0s"}],)"
            R"("credits":[{"credits_left":100,"resets":"1h0m0s"}]},"status":"PASSED","trace_id":")" +
                rd->QueryData.TraceID + R"("}}})");
  // The window is the caller's: user id first, client address without one.
  auto info = e.limiter->Extension(e.clock->now, {"p", "u1"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Calls[0].CallsLeft, 5);
}

TEST(ProcessResponseTest, AccessRemovedFieldsComeBackAsNull) {
  ResponseEngine e(ResponseSettings(false));
  auto rd = e.Record("p");
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("users"), PathItem("email")})));
  EXPECT_EQ(e.Respond(*rd, R"({"data":{"users":[{"id":"1"},{"id":"2"}]}})"),
            R"({"data":{"users":[{"id":"1","email":null},{"id":"2","email":null}]},"errors":[{"message":"invalid access","path":["users","email"]}]})");
  EXPECT_EQ(rd->originalResponseBody, R"({"data":{"users":[{"id":"1","email":null},{"id":"2","email":null}]}})");
}

// A body with nulls filled is completed and cut in the answer it was
// filled into: the answer is the one made from the filled body as if the
// upstream had sent it, whichever way the body is spliced (plainly, the
// general way with an "extensions" member made first, or not at all when
// the general splice gives up).
TEST(ProcessResponseTest, AFilledBodyIsCompletedWhereItWasFilled) {
  const std::string bodies[] = {
      R"({"data":{"users":[{"id":"1"}]},"extensions":{"cost":1,"tracing":2}})",
      R"({"data":{"users":[{"id":"1"},{"id":"2","email":"e"}]}})",
      R"({"data":{"users":[{"id":"1"}]},"errors":[],"errors":[]} )",
      R"({"data":{"users":[{"id":"1"}]},"errors":1}  )",
      R"({"data":{"users":[{"id":"1"}]},"extensions":{"tracing":{"a":1}},"extensions":{"cost":2}})",
  };
  for (const bool extensions : {false, true}) {
    config_service::ConfigService service;
    service.EnableExtensionsOutput = extensions;
    service.ReductExtensionOutput = {"tracing"};
    contracts::Profile profile;
    profile.Name = "p";
    ResponseEngine e(testing::WithProfile(kSchema, profile, service));
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body + (extensions ? " with extensions" : ""));
      const ConstErrorRef removed = InvalidAccessError(Path({PathItem("users"), PathItem("email")}));
      auto rd = e.Record("p");
      rd->RecordGQLError(removed);
      const std::string answer = e.Respond(*rd, body);
      const std::optional<std::string> filled = fillNulls(body, "Query", {removed}, Doc());
      ASSERT_TRUE(filled);
      auto received = e.Record("p");
      received->QueryData.TraceID = rd->QueryData.TraceID;
      received->RecordGQLError(removed);
      StringOutput out;
      steps::Respond(*received, out, *filled);
      EXPECT_EQ(answer, out.Data());
      EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(answer.size()));
    }
  }
  // The first body, spelt out.
  config_service::ConfigService service;
  service.ReductExtensionOutput = {"tracing"};
  contracts::Profile profile;
  profile.Name = "p";
  ResponseEngine e(testing::WithProfile(kSchema, profile, service));
  auto rd = e.Record("p");
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("users"), PathItem("email")})));
  EXPECT_EQ(e.Respond(*rd, bodies[0]),
            R"({"data":{"users":[{"id":"1","email":null}]},"extensions":{"cost":1},)"
            R"("errors":[{"message":"invalid access","path":["users","email"]}]})");
}

// Nulls are written into the answer as soon as no later part of the body
// can change them; a value that its object may still make null is held
// with what was filled inside it, whatever comes between.
TEST(FillNullsTest, ValuesThatMayBecomeNullAreHeldUntilTheirObjectEnds) {
  struct Case {
    const char* name;
    std::vector<ConstErrorRef> errors;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"a field removed at the top, after lists filled",
       {Removed({"me"}), Removed({"users", "email"})},
       R"({"data":{"me":{"friend":{"id":1}},"users":[{"id":1},{"id":2}],"grid":null}})",
       R"({"data":{"me":null,"users":[{"id":1,"email":null},{"id":2,"email":null}],"grid":null}})"},
      {"a removed object in every element swallows what was filled inside it",
       {Removed({"users", "friend", "email"}), Removed({"users", "friend"})},
       R"({"data":{"users":[{"friend":{"id":1},"id":1},{"id":2,"friend":{"friend":{"id":3}}}]}})",
       R"({"data":{"users":[{"friend":null,"id":1},{"id":2,"friend":null}]}})"},
      {"a member named twice: the first is made null, the second filled",
       {Removed({"me"}), Removed({"me", "email"})},
       R"({"data":{"me":{"id":1},"me":{"id":2}}})",
       R"({"data":{"me":null,"me":{"id":2,"email":null}}})"},
      {"deep inside a removed value",
       {Removed({"me", "friend"}), Removed({"me", "friend", "friend", "friend", "email"})},
       R"({"data":{"me":{"friend":{"friend":{"friend":{"id":1}}},"id":0}}})",
       R"({"data":{"me":{"friend":null,"id":0}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillNulls(c.body, "Query", c.errors, Doc()), c.want);
  }
}

TEST(ProcessResponseTest, AFaultIsRecordedAndTheBodyAsReadIsAnswered) {
  // Nesting beyond what the walk follows makes null filling fail.
  ResponseEngine e(ResponseSettings(false));
  auto rd = e.Record("p");
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("me"), PathItem("email")})));
  std::string body = R"({"data":{"me":)";
  for (int i = 0; i < 1100; ++i) body += "[";
  for (int i = 0; i < 1100; ++i) body += "]";
  body += "}}";
  const std::string answer = e.Respond(*rd, body);
  EXPECT_EQ(answer, body.substr(0, body.size() - 1) +
                        R"(,"errors":[{"message":"invalid access","path":["me","email"]}]})");
  EXPECT_EQ(rd->QueryData.Status, "EXCEPTION");
  EXPECT_EQ(rd->QueryData.InternalReason, "RESPONSE_PANIC");
  EXPECT_EQ(rd->QueryData.InternalError,
            "panic during response processing: fill nulls: JSON nesting deeper than 1000 levels");
  EXPECT_FALSE(rd->QueryData.InternalStack.empty());
  EXPECT_GT(rd->QueryData.Duration, 0);
  EXPECT_EQ(rd->originalResponseBody, std::nullopt);
}

TEST(ProcessResponseTest, AnalyticsOnlyPassesTheBodyOnAndKeepsIt) {
  ResponseEngine e(ServiceInfo{BuildSchema(kSchema), nullptr, nullptr, nullptr});
  auto rd = e.sidecar->NewRequestData({});
  rd->analyticsRequest.emplace();
  const std::string body = R"({"data":{"me":{"email":"123-45-6789"}}})";
  EXPECT_EQ(e.Respond(*rd, body), body);
  EXPECT_EQ(rd->originalResponseBody, body);
  EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(body.size()));
  EXPECT_EQ(rd->QueryData.Duration, 0);
}

}  // namespace
}  // namespace quorb::sidecar
