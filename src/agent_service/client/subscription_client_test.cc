#include "agent_service/client/subscription_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "libs/base/json_text.h"
#include "testutil/devplane_fixture.h"

namespace quorb::agent_service::client {
namespace {

using libs::base::JsonValue;
using std::chrono::milliseconds;

// The recording handler points back into this fixture, so clients are locals of the test body:
// destroying them closes them before the members go away.
class AgentSubscriptionTest : public testutil::DevplaneTest {
 protected:
  std::shared_ptr<SubscriptionClient> Make(std::string token = "agent-token") {
    return NewSubscriptionClient(plane_->URL("/agent/query"),
                                 {{"Authorization", JsonValue("Bearer " + token)},
                                  {"Quorb-Client-Version", JsonValue("quorb : test : 2024-01-01 : abcdef0")}});
  }
  OnSidecarUpdateHandler Record() {
    return [this](std::optional<OnSidecarUpdateResponse> r, Error failure) -> Error {
      std::lock_guard lk(mu_);
      // The failure is checked first because a failure arrives without a record, and dereferencing
      // `r` would then be invalid.
      if (failure) {
        got_.push_back("failure: " + failure.Text());
      } else if (!r->OnSidecarUpdate) {
        got_.push_back("none");
      } else {
        got_.push_back(fmt::format("{} {} {}", r->OnSidecarUpdate->Version, r->OnSidecarUpdate->ServiceID,
                                   r->OnSidecarUpdate->InstanceId));
      }
      cv_.notify_all();
      return {};
    };
  }
  // Returns a copy of whatever has arrived after at most 30 s, possibly fewer than `n` entries or
  // more, so callers check the size.
  std::vector<std::string> Got(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  bool WaitSubscribers(double n) {
    // Polls for about 20 s (2000 times 10 ms). The count must match exactly, so waiting for 0
    // works too.
    for (int i = 0; i < 2000; ++i) {
      if (plane_->State("subscriptions").Find("subscribers")->AsNumber() == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

TEST_F(AgentSubscriptionTest, DeliversDecodedUpdatesOnly) {
  auto client = Make();
  auto id = client->OnSidecarUpdate(Record());
  ASSERT_TRUE(id);
  ASSERT_TRUE(WaitSubscribers(1));
  plane_->SetState("subscriptions", R"({"publish":{"version":3,"serviceID":4,"instanceId":5}})");
  // Waiting here pins "3 4 5" to the first place; later deliveries may overtake each other.
  ASSERT_EQ(Got(1).size(), 1u);
  // Frames written by hand: data that does not decode never reaches the
  // handler; int64 values stay exact; GraphQL errors arrive as failures.
  auto raw = [&](const std::string& payload) {
    std::string frame = R"({"type":"data","id":")" + *id + R"(","payload":)" + payload + "}";
    std::string body = R"({"raw":)";
    // The frame travels as a JSON string inside the body, so its own quotes must be escaped.
    libs::base::AppendJsonString(body, frame);
    body += "}";
    plane_->SetState("subscriptions", body);
  };
  raw(R"({"data":"not an object"})");
  raw(R"({"data":{"onSidecarUpdate":{"version":"7"}}})");
  // The int64 maximum and 2^53 + 1; a detour through double would turn the latter into
  // 9007199254740992.
  raw(R"({"data":{"onSidecarUpdate":{"version":9223372036854775807,"serviceID":-1,"instanceId":9007199254740993}}})");
  raw(R"({"data":{"onSidecarUpdate":null}})");
  raw(R"({"errors":[{"message":"boom","locations":[{"line":2,"column":3}]}]})");
  // Deliveries run on the client's handler threads, in no order.
  const std::vector<std::string> got = Got(4);
  // Five frames were sent but the first two do not decode: 1 + 3 entries.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "3 4 5");
  EXPECT_THAT(std::vector<std::string>(got.begin() + 1, got.end()),
              testing::UnorderedElementsAre("9223372036854775807 -1 9007199254740993", "none",
                                            "failure: Message: boom, Locations: [{Line:2 Column:3}]"));
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
}

TEST_F(AgentSubscriptionTest, HandlerMayCloseTheClient) {
  auto client = Make();
  std::promise<Error> closed;
  auto id = client->OnSidecarUpdate([&](auto, Error) {
    // Closes from inside a delivery. A promise can be set only once, so the test publishes a
    // single update.
    closed.set_value(client->Close());
    return Error();
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(WaitSubscribers(1));
  plane_->SetState("subscriptions", R"({"publish":{"version":1,"serviceID":1,"instanceId":1}})");
  auto f = closed.get_future();
  // The bounded wait makes a `Close` that blocks in the handler fail here instead of hanging.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Error err = f.get();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(WaitSubscribers(0));
}

}  // namespace
}  // namespace quorb::agent_service::client
