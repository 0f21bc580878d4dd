// `update_schema` and `gateway_info` on the services of an instance record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/boundary.h"
#include "main/handles.h"
#include "testutil/doubles/doubles.h"

namespace quorb::main {
namespace {

using ::testing::ElementsAre;
namespace doubles = testutil::doubles;

// Fills a handle record by hand instead of going through the factory, with only the manager and
// the agent set, as these are the services the two calls are tested against. `NewHandle` takes
// over the record, and the fixture keeps its own references to the doubles.
class InstanceServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = std::make_unique<Handle>();
    record->manager = manager_;
    record->agent = agent_;
    instance_ = NewHandle(std::move(record));
  }
  void TearDown() override { DisposeHandle(instance_); }

  // gateway_info into a pair that starts as the host sets it; "<untouched>"
  // when nothing was written.
  std::string Info() {
    void* out = nullptr;
    int64_t len = 0;
    GatewayInfo(instance_, &out, &len);
    // A length written without a buffer gets its own marker, so it cannot pass for an untouched
    // pair.
    if (out == nullptr) return len == 0 ? "<untouched>" : "<length without buffer>";
    std::string text(static_cast<char*>(out), static_cast<size_t>(len));
    std::free(out);
    return text;
  }

  std::shared_ptr<doubles::FakeManager> manager_ = std::make_shared<doubles::FakeManager>();
  std::shared_ptr<doubles::FakeControlPlane> agent_ = std::make_shared<doubles::FakeControlPlane>();
  uint64_t instance_ = 0;
};

TEST_F(InstanceServicesTest, UpdateSchemaHandsTheTextToTheManager) {
  const std::string schema = "type Query { a: Int }trailing";
  // The low 32 bits of the length are the byte count.
  const int64_t len = (int64_t{1} << 32) | 21;
  EXPECT_EQ(UpdateSchema(instance_, schema.data(), len), 1);
  EXPECT_THAT(manager_->AppliedSchemas(), ElementsAre("type Query { a: Int }"));

  // A live handle of the wrong kind and a number that names no handle both give 0, and the list of
  // applied schemas stays as it was.
  const uint64_t request = NewHandle(std::shared_ptr<sidecar::RequestData>());
  EXPECT_EQ(UpdateSchema(request, schema.data(), 5), 0);
  EXPECT_EQ(UpdateSchema(999999999, schema.data(), 5), 0);
  EXPECT_THAT(manager_->AppliedSchemas(), ElementsAre("type Query { a: Int }"));
  DisposeHandle(request);
}

TEST_F(InstanceServicesTest, GatewayInfoListsTheServicesOrLeavesThePairAlone) {
  using agent_service::client::GatewayInfoGatewayInfo;
  using agent_service::client::GatewayInfoGatewayInfoServices;
  using agent_service::client::GatewayInfoResponse;
  // Wraps a service list in a result without an error; `nullopt` stands for a list that is absent
  // rather than empty.
  auto answer = [](std::optional<std::vector<GatewayInfoGatewayInfoServices>> services) {
    gattrel::client::Result<GatewayInfoResponse> r;
    r.Response = GatewayInfoResponse{GatewayInfoGatewayInfo{"type Query { a: Int }", std::move(services)}};
    return r;
  };

  agent_->SetGatewayInfo(answer(std::vector<GatewayInfoGatewayInfoServices>{
      {"users", "v1", "http://127.0.0.1:1/u", "t<1>"}, {"orders", "", "http://127.0.0.1:1/o", ""}}));
  EXPECT_EQ(Info(),
            R"([{"name":"users","label":"v1","url":"http://127.0.0.1:1/u","token":"t\u003c1\u003e"},)"
            R"({"name":"orders","label":"","url":"http://127.0.0.1:1/o","token":""}])");

  agent_->SetGatewayInfo(answer(std::vector<GatewayInfoGatewayInfoServices>{}));
  EXPECT_EQ(Info(), "<untouched>");
  agent_->SetGatewayInfo(answer(std::nullopt));
  EXPECT_EQ(Info(), "<untouched>");
  agent_->SetGatewayInfo(gattrel::client::Result<GatewayInfoResponse>{GatewayInfoResponse{}, {}});
  EXPECT_EQ(Info(), "<untouched>");
  // This result carries a service as well as an error, so it shows that the error alone is enough
  // to leave the pair unwritten.
  auto failed = answer(std::vector<GatewayInfoGatewayInfoServices>{{"users", "", "", ""}});
  failed.Err = libs::pkgerrors::New("Code: 502. Invalid graphql response.");
  agent_->SetGatewayInfo(failed);
  EXPECT_EQ(Info(), "<untouched>");
}

}  // namespace
}  // namespace quorb::main
