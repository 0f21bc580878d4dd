#include "sidecar/steps/introspection_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::HasSubstr;

TEST(Introspection, ModesOfTheProfile) {
  using Mode = config_service::types::IntrospectionMode;
  const std::string query = "{ __schema { queryType { name } } }";
  for (Mode mode : {Mode::kFull, Mode::kPartial, Mode::kBlock}) {
    Settings s = Guarded();
    s.profiles["anon"].Access.emplace().IntrospectionMode = mode;
    TestEngine e(s);
    Outcome o = e.Query(query);
    EXPECT_TRUE(o.rd->isIntrospection);
    EXPECT_EQ(o.qd().OperationType, "QUERY");
    if (mode == Mode::kBlock) {
      EXPECT_EQ(o.answer, R"({"data":null,"extensions":{},"errors":[{"message":"introspection is blocked"}]})");
      EXPECT_EQ(o.qd().Status, "BLOCKED");
    } else {
      // "partial" without access rules is the full answer.
      EXPECT_EQ(o.answer, TestSchema()->IntrospectionStr);
      EXPECT_EQ(o.qd().Status, "PASSED");
    }
    // The record holds the size of the answer the host got, as for every
    // other answer.
    EXPECT_EQ(o.qd().ResponseSize, static_cast<int32_t>(o.answer.size())) << static_cast<int>(mode);
  }
}

TEST(Introspection, PartialAnswerLeavesOutWhatTheRolesHide) {
  Settings s = Guarded();
  s.profiles["anon"].Access.emplace().IntrospectionMode = config_service::types::IntrospectionMode::kPartial;
  s.roles["viewer"] = Role(false, "query { me { id name } }\ntype User { id name }");
  s.Service().AnonymousRoles = {"viewer"};
  TestEngine e(s);
  Outcome o = e.Query("query IntrospectionQuery { __schema { types { name fields { name } } } }");
  ASSERT_TRUE(o.answered);
  EXPECT_THAT(o.answer, ::testing::StartsWith(R"({"data":{"__schema":)"));
  EXPECT_THAT(o.answer, HasSubstr(R"("name":"me")"));
  EXPECT_THAT(o.answer, ::testing::Not(HasSubstr(R"("name":"email")")));
  EXPECT_THAT(o.answer, ::testing::Not(HasSubstr(R"("name":"users")")));
  EXPECT_EQ(o.qd().ResponseSize, static_cast<int32_t>(o.answer.size()));
}

// An output whose first buffer cannot be had: asking for it is a fault.
class FaultingOutput final : public Output {
 public:
  char* Reserve(size_t size) override {
    if (!faulted_) {
      faulted_ = true;
      throw std::runtime_error("no buffer");
    }
    return out_.Reserve(size);
  }
  char* Resize(size_t size) override { return out_.Resize(size); }
  bool Written() const override { return out_.Written(); }
  const std::string& Data() const { return out_.Data(); }

 private:
  StringOutput out_;
  bool faulted_ = false;
};

// A fault while answering is the request's exception, and the request is
// answered as blocked: forwarded, the query would be answered in full by
// the upstream whatever the caller may see.
TEST(Introspection, AFaultWhileAnsweringBlocksTheRequest) {
  TestEngine e(Guarded());
  auto rd = e.sidecar->NewRequestData({});
  gql::gqltypes::Request request{"", std::nullopt, "{ __schema { queryType { name } } }"};
  FaultingOutput out;
  Sidecar::TimerStart(*rd);
  e.sidecar->ProcessRequest(*rd, request, out);
  Sidecar::TimerStop(*rd);
  ASSERT_TRUE(out.Written());
  EXPECT_EQ(out.Data(), R"({"data":null,"extensions":{}})");
  EXPECT_EQ(rd->QueryData.Status, "EXCEPTION");
  EXPECT_EQ(rd->QueryData.InternalReason, "REQUEST_PANIC");
  EXPECT_EQ(rd->QueryData.InternalError, "panic during request processing: no buffer");
  EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(out.Data().size()));
}

}  // namespace
}  // namespace quorb::sidecar::steps
