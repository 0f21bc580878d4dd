/*
 * Tests for putting nulls back into a response where access control removed nullable fields. The
 * cases go from the inside out: first whether a field path ends in a non-null field, then whole
 * bodies through fillNulls, then FillNullsInto on a reused output, and last the complete response
 * step. Most are tables of errors, a body and the exact text wanted, so the place of a comma or a
 * blank counts as much as the value. One schema document, built on first use, serves the direct
 * calls, while the tests of the whole step build engines of their own. In those, the error
 * recorded before Respond drives both the nulls and the "errors" member of the answer.
 */
#include "sidecar/steps/null_fill.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/request_errors.h"
#include "sidecar/steps/respond.h"
#include "testutil/heap_bytes/heap_bytes.h"

#include "sidecar/testing_engine.h"

namespace quorb::sidecar::steps {
namespace {

using gql::gqltypes::ConstErrorRef;
using gql::gqltypes::Path;
using gql::gqltypes::PathItem;
using testing::BuildSchema;
using testing::kResponseSchema;
using testing::ResponseEngine;
using testing::ResponseSettings;

// The static pointer is set on the first call and holds the schema until the program ends, so the
// returned reference may be kept across calls and tests.
const gql::schema::schema_ast::SchemaDocument& Doc() {
  static const contracts::SchemaConstPtr schema = BuildSchema(kResponseSchema);
  return *schema->Doc;
}

// Makes the error that a removed field leaves behind, from field names below the root type:
// {"users", "email"} stands for the email of every user. The items are taken by value and moved
// into the path.
ConstErrorRef Removed(std::vector<PathItem> items) { return InvalidAccessError(Path(std::move(items))); }

TEST(FillNullsTest, ResolveTypeFollowsListsUnionsAndInterfaces) {
  struct Case {
    std::vector<std::string> items;
    // True is wanted for a declared non-null field and also for a path that cannot be followed; in
    // both cases no null may be put there.
    bool required;
  };
  // The union rows differ in which member defines the field: "search" finds a nullable email,
  // while "staff" meets a member that requires it, and the answer turns to true. The empty path
  // has no field to judge and gives false.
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
    // The rows have no names, so a failure is told apart by its printed path.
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
      // The message after << is evaluated only when the check fails, which is when got holds a
      // body, so the dereference never meets an empty optional.
      EXPECT_EQ(got, std::nullopt) << *got;
    } else {
      // ASSERT leaves the whole test function, so *got below is not reached without a value; the
      // remaining rows are then not run either.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// An output that keeps its buffer from one answer to the next, as the
// host's output slots are reused.
class KeptOutput final : public Output {
 public:
  // Only Reserve marks the output as written, even for size 0; Resize alone does not. Written
  // therefore tells whether an answer was begun since the last Clear.
  char* Reserve(size_t size) override {
    written_ = true;
    return Resize(size);
  }
  char* Resize(size_t size) override {
    // Growing keeps the bytes already there but may move them, so a pointer from an earlier call
    // must not be used after this one.
    data_.resize(size);
    return data_.data();
  }
  bool Written() const override { return written_; }
  const std::string& Data() const { return data_; }
  // Forgets the answer but not the string's capacity, which is what lets later rounds write an
  // answer of the same size without allocating.
  void Clear() {
    written_ = false;
    data_.clear();
  }

 private:
  std::string data_;
  bool written_ = false;
};

// Once a thread has filled nulls a few times, filling them again allocates
// nothing, whatever the body and the errors, and the answer is the same
// every time.
TEST(FillNullsTest, AWarmedFillAllocatesNothingAndGivesTheSameAnswer) {
  struct Case {
    const char* name;
    std::vector<ConstErrorRef> errors;
    // Owned strings, since the long body and its answer are put together at run time.
    std::string body;
    std::string want;  // empty: unchanged
  };
  std::string long_body = R"({"data":{"users":[)";
  std::string long_want = long_body;
  // Element 1 is ,{"id":1,"friend":{"id":1}} and must become
  // ,{"id":1,"friend":{"id":1,"email":null},"email":null}: the friend's null comes first because
  // its object closes before the user's.
  for (int i = 0; i < 500; ++i) {
    const std::string sep = i ? "," : "";
    long_body += sep + R"({"id":)" + std::to_string(i) + R"(,"friend":{"id":1}})";
    long_want += sep + R"({"id":)" + std::to_string(i) + R"(,"friend":{"id":1,"email":null},"email":null})";
  }
  long_body += "]}}";
  long_want += "]}}";
  // Member order matters in the wanted text: where both fields are absent they follow the order of
  // the errors (email, name), but {"id":2,"name":"B"} gives name before email, since name is
  // changed in place and email is added at the end. The lowest int64_t is written as a subtraction
  // because its digits without the sign do not fit the type. The empty path and the default error
  // must have no effect beside the removed "me".
  const Case cases[] = {
      {"nested lists", {Removed({"grid", "email"}), Removed({"grid", "name"})},
       R"({"data":{"grid":[[{"id":1}],[],[{"id":2,"name":"B"},null,{"id":3}]]}})",
       R"({"data":{"grid":[[{"id":1,"email":null,"name":null}],[],[{"id":2,"name":null,"email":null},null,{"id":3,"email":null,"name":null}]]}})"},
      {"nulls at three depths", {Removed({"me", "name"}), Removed({"me", "friend", "email"}),
        Removed({"me", "friend", "friend", "name"})},
       R"({"data":{"me":{"id":1,"friend":{"id":2,"friend":{"id":3,"name":"C"}}}}})",
       R"({"data":{"me":{"id":1,"friend":{"id":2,"friend":{"id":3,"name":null},"email":null},"name":null}}})"},
      {"a removed value swallows what was filled inside it, later fields still filled",
       {Removed({"me", "friend"}), Removed({"me", "friend", "email"}), Removed({"users", "email"})},
       R"({"data":{"me":{"friend":{"friend":{"id":3}},"id":1},"users":[{"id":2}]}})",
       R"({"data":{"me":{"friend":null,"id":1},"users":[{"id":2,"email":null}]}})"},
      {"a long list whose elements hold objects", {Removed({"users", "email"}), Removed({"users", "friend", "email"})},
       long_body, long_want},
      {"paths with list indexes are not followed",
       {InvalidAccessError(Path({PathItem("users"), PathItem(int64_t{0}), PathItem("email")})),
        InvalidAccessError(Path({PathItem("me"), PathItem(int64_t{-9223372036854775807LL - 1})}))},
       R"({"data":{"users":[{"id":1}],"me":{"id":2}}})", ""},
      {"a path of one field and errors of other codes beside it",
       {Removed({"me"}), UnknownFieldError(Path({PathItem("users"), PathItem("email")}), true),
        InvalidAccessError(Path()), ConstErrorRef()},
       R"({"data":{"me":{"id":1},"users":[{"id":2}]}})", R"({"data":{"me":null,"users":[{"id":2}]}})"},
      {"an answer with errors and no data", {Removed({"me", "email"})},
       R"({"errors":[{"message":"denied","path":["me","email"],"data":{"me":{}}}]})", ""},
      {"an answer whose data is null", {Removed({"me", "email"})}, R"({"data":null,"errors":[{"message":"x"}]})", ""},
      {"data after the errors", {Removed({"me", "email"})}, R"({"errors":[{"message":"x"}],"data":{"me":{}}})",
       R"({"errors":[{"message":"x"}],"data":{"me":{"email":null}}})"},
      {"an object that does not read beside one that does", {Removed({"users", "email"})},
       R"({"data":{"users":[{"id" 1},{"id":2}]}})", R"({"data":{"users":[{"id" 1},{"id":2,"email":null}]}})"},
  };
  // One output for all rows, so its buffer also carries over from one row to the next.
  KeptOutput out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sums rounds 3 to 7 of the eight; the first three are left out because the working lists and
    // the output may still grow there.
    int64_t allocations = 0;
    for (int round = 0; round < 8; ++round) {
      out.Clear();
      // Taken after Clear and before the Answer is made, so the count covers the making, filling
      // and destruction of the Answer.
      const int64_t before = testutil::HeapAllocationsHere();
      bool changed = false;
      {
        // The inner scope ends the Answer before the count is read and the output is looked at, so
        // whatever its destructor does is included in both.
        Answer answer(out);
        changed = FillNullsInto(c.body, "Query", c.errors, Doc(), answer);
      }
      if (round >= 3) allocations += testutil::HeapAllocationsHere() - before;
      ASSERT_EQ(changed, !c.want.empty());
      // When nothing changes, the output must not even have been reserved; a false result with a
      // written output would fail here.
      ASSERT_EQ(out.Written(), changed);
      if (changed) {
        ASSERT_EQ(out.Data(), c.want);
      }
    }
    // The count is checked only when the helper reports that the heap is counted; the answers
    // above are checked either way.
    if (testutil::HeapCounted()) {
      EXPECT_EQ(allocations, 0);
    }
  }
}

TEST(FillNullsTest, ALongListIsFilledInOnePass) {
  // 20,000 elements: one walk and one copy (a value set per path would
  // copy the body once per element).
  std::string body = R"({"data":{"users":[)";
  // Both texts share the opening and then grow side by side: {"id":7} in the body stands against
  // {"id":7,"email":null} in the wanted text.
  std::string want = body;
  for (int i = 0; i < 20000; ++i) {
    const std::string sep = i ? "," : "";
    body += sep + R"({"id":)" + std::to_string(i) + "}";
    want += sep + R"({"id":)" + std::to_string(i) + R"(,"email":null})";
  }
  body += "]}}";
  want += "]}}";
  // An empty optional is unequal to any string, so an unchanged body fails here as well.
  EXPECT_EQ(fillNulls(body, "Query", {Removed({"users", "email"})}, Doc()), want);
}

TEST(ProcessResponseTest, AccessRemovedFieldsComeBackAsNull) {
  ResponseEngine e(ResponseSettings(false));
  auto rd = e.Record("p");
  // Must be recorded before Respond, which takes from the record both the field to fill and the
  // entry for "errors".
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("users"), PathItem("email")})));
  EXPECT_EQ(e.Respond(*rd, R"({"data":{"users":[{"id":"1"},{"id":"2"}]}})"),
            R"({"data":{"users":[{"id":"1","email":null},{"id":"2","email":null}]},"errors":[{"message":"invalid access","path":["users","email"]}]})");
  // The record keeps the body with the nulls in it but without the "errors" member that the answer
  // gained.
  EXPECT_EQ(rd->originalResponseBody, R"({"data":{"users":[{"id":"1","email":null},{"id":"2","email":null}]}})");
}

// A body with nulls filled is completed and cut in the answer it was
// filled into: the answer is the one made from the filled body as if the
// upstream had sent it, whichever way the body is spliced (plainly, the
// general way with an "extensions" member made first, or not at all when
// the general splice gives up).
TEST(ProcessResponseTest, AFilledBodyIsCompletedWhereItWasFilled) {
  // Each body has a user object, so each is changed by the fill. They differ in what follows
  // "data": members to cut, no further member, "errors" or "extensions" named twice, an "errors"
  // that is not a list, and blanks after the last brace.
  const std::string bodies[] = {
      R"({"data":{"users":[{"id":"1"}]},"extensions":{"cost":1,"tracing":2}})",
      R"({"data":{"users":[{"id":"1"},{"id":"2","email":"e"}]}})",
      R"({"data":{"users":[{"id":"1"}]},"errors":[],"errors":[]} )",
      R"({"data":{"users":[{"id":"1"}]},"errors":1}  )",
      R"({"data":{"users":[{"id":"1"}]},"extensions":{"tracing":{"a":1}},"extensions":{"cost":2}})",
  };
  // The settings go into the engine when it is built, so each value of the flag gets its own
  // engine.
  for (const bool extensions : {false, true}) {
    config_service::ConfigService service;
    service.EnableExtensionsOutput = extensions;
    service.ReductExtensionOutput = {"tracing"};
    contracts::Profile profile;
    profile.Name = "p";
    ResponseEngine e(testing::WithProfile(kResponseSchema, profile, service));
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body + (extensions ? " with extensions" : ""));
      // The same error serves the engine's record, the direct fill and the second record, so the
      // two answers can differ only through the way they were made.
      const ConstErrorRef removed = InvalidAccessError(Path({PathItem("users"), PathItem("email")}));
      auto rd = e.Record("p");
      rd->RecordGQLError(removed);
      const std::string answer = e.Respond(*rd, body);
      const std::optional<std::string> filled = fillNulls(body, "Query", {removed}, Doc());
      ASSERT_TRUE(filled);
      auto received = e.Record("p");
      // With the trace ID copied, a difference in it cannot make the two answers unequal.
      received->QueryData.TraceID = rd->QueryData.TraceID;
      received->RecordGQLError(removed);
      StringOutput out;
      // The comparison answer starts from a body that already holds its nulls, as if it had been
      // received that way.
      Respond(*received, out, *filled);
      EXPECT_EQ(answer, out.Data());
      // The recorded size is that of the finished answer, after the nulls, the cuts and the
      // errors, not that of the body received.
      EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(answer.size()));
    }
  }
  // The first body, spelt out.
  config_service::ConfigService service;
  service.ReductExtensionOutput = {"tracing"};
  contracts::Profile profile;
  profile.Name = "p";
  ResponseEngine e(testing::WithProfile(kResponseSchema, profile, service));
  auto rd = e.Record("p");
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("users"), PathItem("email")})));
  // The loop above compares two results of the same code; this fixed text pins the result itself.
  // The email is added, "tracing" is cut so that {"cost":1,"tracing":2} leaves {"cost":1}, and
  // "errors" comes last.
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
  // In the first row "me" comes before "users" but is itself removed, so the user nulls behind it
  // must come out right while its fate is open. In the second, the null filled into {"id":1} must
  // vanish with the friend around it, leaving "friend":null. The outer field is listed last there
  // and first in the fourth row; the order of the errors must not matter.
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
    // Every row expects a change, so an empty result fails too.
    EXPECT_EQ(fillNulls(c.body, "Query", c.errors, Doc()), c.want);
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
