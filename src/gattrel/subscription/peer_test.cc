// The client against a real legacy "graphql-ws" server
// (subscriptions-transport-ws in the devplane), over the default Beast
// connection on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "gattrel/subscription/subscription.h"
#include "libs/threads/threads.h"
#include "testutil/devplane_fixture.h"

namespace quorb::gattrel::subscription {
namespace {

using libs::base::JsonValue;
using std::chrono::milliseconds;

constexpr std::string_view kDocument =
    "\n\tsubscription OnSidecarUpdate {\n\t\tonSidecarUpdate {\n\t\t\tversion\n\t\t\tserviceID\n\t\t\tinstanceId\n\t\t}\n\t}";

class SubscriptionPeerTest : public testutil::DevplaneTest {
 protected:
  void SetUp() override {
    DevplaneTest::SetUp();
    client_ = std::make_unique<SubscriptionClient>(plane_->URL("/agent/query"));
    client_->WithTimeout(milliseconds(2000))
        .WithRetryTimeout(milliseconds(2500))
        .WithConnectionParams({{"Authorization", JsonValue("Bearer agent-token")},
                               {"Quorb-Client-Version", JsonValue("quorb : test")}});
  }
  void TearDown() override {
    if (client_) (void)client_->Close();  // only that the client ends matters here
    if (run_.valid()) {
      EXPECT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  }

  Handler Record() {
    return [this](std::optional<std::string> data, Error failure) -> Error {
      std::lock_guard lk(mu_);
      got_.push_back(failure ? "failure: " + failure.Text() : data.value_or("<none>"));
      cv_.notify_all();
      return {};
    };
  }
  // Waits for `n` payloads; the bound only ends a wait that would never
  // be satisfied (a 10 MiB frame takes seconds on a loaded machine).
  std::vector<std::string> Got(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  void StartRun() {
    run_ = std::async(std::launch::async, [this] { return client_->Run(); });
  }
  JsonValue Connections() { return *plane_->State("subscriptions").Find("connections"); }
  // Waits until the server has `n` active subscribers.
  bool WaitSubscribers(double n) {
    for (int i = 0; i < 2000; ++i) {
      if (plane_->State("subscriptions").Find("subscribers")->AsNumber() == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  void Publish(int version) {
    plane_->SetState("subscriptions",
                     fmt::format(R"({{"publish":{{"version":{},"serviceID":2,"instanceId":4503599627370497}}}})", version));
  }

  std::unique_ptr<SubscriptionClient> client_;
  std::future<Error> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

TEST_F(SubscriptionPeerTest, InitStartDataAndOrderlyClose) {
  auto id = client_->SubscribeRaw(std::string(kDocument), std::nullopt, Record());
  ASSERT_TRUE(id);
  StartRun();
  ASSERT_TRUE(WaitSubscribers(1));
  Publish(5);
  EXPECT_THAT(Got(1), testing::ElementsAre(R"({"onSidecarUpdate":{"version":5,"serviceID":2,"instanceId":4503599627370497}})"));
  EXPECT_FALSE(client_->Close());
  for (int i = 0; i < 2000 && Connections().AsArray()[0].Find("closed")->IsNull(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  JsonValue conns = Connections();
  ASSERT_EQ(conns.AsArray().size(), 1u);
  const JsonValue& c = conns.AsArray()[0];
  EXPECT_EQ(c.Find("protocol")->AsString(), "graphql-ws");
  for (const JsonValue& h : c.Find("headers")->AsArray()) {
    EXPECT_FALSE(libs::base::EqualFoldAscii(h.AsArray()[0].AsString(), "authorization"));
  }
  std::vector<std::string> frames;
  for (const JsonValue& f : c.Find("frames")->AsArray()) frames.push_back(f.AsString());
  EXPECT_THAT(frames, testing::ElementsAre(
                          R"({"type":"connection_init","payload":{"Authorization":"Bearer agent-token","Quorb-Client-Version":"quorb : test"}})",
                          R"({"id":")" + *id + R"(","type":"start","payload":{"query":"\n\tsubscription OnSidecarUpdate {\n\t\tonSidecarUpdate {\n\t\t\tversion\n\t\t\tserviceID\n\t\t\tinstanceId\n\t\t}\n\t}"}})",
                          R"({"id":")" + *id + R"(","type":"stop"})", R"({"type":"connection_terminate"})"));
  EXPECT_EQ(c.Find("closed")->Find("code")->AsNumber(), 1000);
  EXPECT_EQ(c.Find("closed")->Find("reason")->AsString(), "close websocket");
}

TEST_F(SubscriptionPeerTest, ServerCloseCodesAndDrops) {
  struct Case {
    std::string action;
    bool reconnects;
  } cases[] = {
      {R"({"close":{"code":1000}})", false},
      {R"({"close":{"code":1011}})", true},
      {R"({"close":{"code":4000}})", true},
      {R"({"close":{}})", true},
      {R"({"drop":true})", true},
  };
  for (const auto& c : cases) {
    plane_->Reset();
    got_.clear();
    SubscriptionClient client(plane_->URL("/agent/query"));
    client.WithTimeout(milliseconds(2000)).WithRetryTimeout(milliseconds(2500)).WithConnectionParams(
        {{"Authorization", JsonValue("Bearer agent-token")}, {"Quorb-Client-Version", JsonValue("v")}});
    auto id = client.SubscribeRaw(std::string(kDocument), std::nullopt, Record());
    auto run = std::async(std::launch::async, [&] { return client.Run(); });
    ASSERT_TRUE(WaitSubscribers(1)) << c.action;
    plane_->SetState("subscriptions", c.action);
    if (c.reconnects) {
      // A new connection starts the subscription under its old id.
      bool again = false;
      // Up to 15 s: reading 10 MB frames and reconnecting is slow on a loaded
  // machine.
  for (int i = 0; i < 1500 && !again; ++i) {
        JsonValue conns = Connections();
        again = conns.AsArray().size() == 2 && conns.AsArray()[1].Find("frames")->AsArray().size() >= 2;
        if (!again) std::this_thread::sleep_for(milliseconds(10));
      }
      ASSERT_TRUE(again) << c.action;
      EXPECT_NE(Connections().AsArray()[1].Find("frames")->AsArray()[1].AsString().find(*id), std::string::npos);
      ASSERT_TRUE(WaitSubscribers(1)) << c.action;
      Publish(6);
      EXPECT_EQ(Got(1).size(), 1u) << c.action;
    } else {
      std::this_thread::sleep_for(milliseconds(1300));
      EXPECT_EQ(Connections().AsArray().size(), 1u);
    }
    const auto start = std::chrono::steady_clock::now();
    (void)client.Close();  // timed: how it ends is not asked
    EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(2000)) << c.action;
    EXPECT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.action;
  }
}

TEST_F(SubscriptionPeerTest, RefusedInitRetriesAtMostOnceASecond) {
  plane_->SetState("subscriptions", R"({"refuseInit":true})");
  ASSERT_TRUE(client_->SubscribeRaw(std::string(kDocument), std::nullopt, Record()));
  StartRun();
  std::this_thread::sleep_for(milliseconds(2300));
  // At most one attempt a second: a late client makes fewer, never more.
  EXPECT_LE(Connections().AsArray().size(), 4u);
  // And it does try again (later than 2.3 s on a busy machine).
  bool again = false;
  for (int i = 0; i < 2000 && !again; ++i) {
    again = Connections().AsArray().size() >= 2;
    if (!again) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(again);
}

TEST_F(SubscriptionPeerTest, UnreachableServerGivesUp) {
  SubscriptionClient client(fmt::format("http://127.0.0.1:{}/agent/query", plane_->ClosedPort()));
  client.WithTimeout(milliseconds(500)).WithRetryTimeout(milliseconds(1200));
  std::vector<std::string> logged;
  client.WithLog([&](std::string_view m, std::string_view) { logged.emplace_back(m); });
  EXPECT_EQ(client.Run().Text(), "retry timeout. exiting...");
  // Attempts at 0, 1 and 2 s; the last one ends the sequence.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) EXPECT_THAT(line, testing::EndsWith(". retry in second..."));
}

// Each connection's I/O runs on a parked thread: dialling again and again
// (refused by an address or by a name, then upgraded) makes no new thread.
TEST_F(SubscriptionPeerTest, RedialsReuseParkedThreads) {
  auto dial = [](const std::string& url) {
    auto conn = NewWebsocketConn(ConnOptions{milliseconds(2000)});
    return conn->Dial(url).Text();
  };
  const std::string refused = fmt::format("ws://127.0.0.1:{}/agent/query", plane_->ClosedPort());
  EXPECT_EQ(dial(refused), "websocket: Connection refused");
  const size_t made = libs::threads::ThreadCount();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dial(refused), "websocket: Connection refused");
  EXPECT_EQ(dial(fmt::format("ws://localhost:{}/agent/query", plane_->ClosedPort())), "websocket: Connection refused");
  EXPECT_EQ(dial(fmt::format("ws://127.0.0.1:{}/agent/query", plane_->Port())), "");
  EXPECT_EQ(libs::threads::ThreadCount(), made);
}

// Closing a connection whose closing handshake the server already finished
// (it answers "connection_terminate" with a close frame, which the reader
// takes and acknowledges) is a close that succeeded, whichever side was
// first.
TEST_F(SubscriptionPeerTest, CloseAfterTheServerClosedInReplyToTerminate) {
  auto conn = NewWebsocketConn(ConnOptions{milliseconds(5000)});
  ASSERT_FALSE(conn->Dial(fmt::format("ws://127.0.0.1:{}/agent/query", plane_->Port())));
  ASSERT_FALSE(conn->WriteJSON(
      R"({"type":"connection_init","payload":{"Authorization":"Bearer agent-token","Quorb-Client-Version":"v"}})"));
  auto ack = conn->ReadJSON();
  ASSERT_TRUE(ack);
  EXPECT_THAT(*ack, testing::HasSubstr("connection_ack"));
  ASSERT_FALSE(conn->WriteJSON(R"({"type":"connection_terminate"})"));
  // Keep-alives may come first; then the server's close frame.
  Expected<std::string> read = conn->ReadJSON();
  while (read) read = conn->ReadJSON();
  const auto* failure = read.error().As<ReadFailure>();
  ASSERT_NE(failure, nullptr) << read.error().Text();
  EXPECT_EQ(failure->kind(), ReadFailure::Kind::kCloseFrame) << read.error().Text();
  const Error closed = conn->Close();
  EXPECT_FALSE(closed) << closed.Text();
}

TEST_F(SubscriptionPeerTest, HttpsNeverFallsBackToPlainText) {
  // The devplane speaks plain HTTP: the TLS handshake fails and no upgrade
  // is ever sent in the clear.
  SubscriptionClient client(fmt::format("https://127.0.0.1:{}/agent/query", plane_->Port()));
  client.WithTimeout(milliseconds(1000)).WithRetryTimeout(milliseconds(0));
  EXPECT_EQ(client.Run().Text(), "retry timeout. exiting...");
  EXPECT_TRUE(Connections().AsArray().empty());
}

TEST_F(SubscriptionPeerTest, ReadLimitAndUndecodableFrames) {
  std::mutex errs_mu;
  std::vector<std::string> errs;
  // Every read has the client's deadline; a 10 MiB frame can take more than
  // the fixture's 2 s on a loaded machine, and a read cut short reconnects
  // and loses the update published meanwhile.
  client_->WithTimeout(std::chrono::seconds(20));
  client_->WithReadLimit(10485760).OnError([&](SubscriptionClient&, Error e) {
    std::lock_guard lk(errs_mu);
    errs.push_back(e.Text());
    return Error();
  });
  ASSERT_TRUE(client_->SubscribeRaw(std::string(kDocument), std::nullopt, Record()));
  StartRun();
  ASSERT_TRUE(WaitSubscribers(1));
  // Garbage and a binary frame go to the error hook; reading goes on.
  plane_->SetState("subscriptions", R"({"raw":"garbage","rawBinary":"{\"type\":\"ka\"}","rawSize":10485760})");
  Publish(1);
  ASSERT_EQ(Got(1).size(), 1u);
  EXPECT_EQ(Connections().AsArray().size(), 1u);
  {
    std::lock_guard lk(errs_mu);
    EXPECT_EQ(errs.size(), 1u);
  }
  // One byte over the limit breaks the connection: the client connects anew.
  plane_->SetState("subscriptions", R"({"rawSize":10485761})");
  bool again = false;
  // Up to 15 s: reading 10 MB frames and reconnecting is slow on a loaded
  // machine.
  for (int i = 0; i < 1500 && !again; ++i) {
    again = Connections().AsArray().size() == 2;
    if (!again) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(again);
  // The error hook writes into this test's locals (the broken connection
  // reports too): the client ends before they do.
  (void)client_->Close();  // over a broken connection: it may report that
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(SubscriptionPeerTest, InvalidDocumentReachesTheHandlerAsFailure) {
  ASSERT_TRUE(client_->SubscribeRaw("subscription { onSidecarUpdate { nope } }", std::nullopt, Record()));
  StartRun();
  auto got = Got(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "failure: Message: Cannot query field \"nope\" on type \"SidecarUpdateEvent\"., Locations: [{Line:1 "
            "Column:34}]");
}

}  // namespace
}  // namespace quorb::gattrel::subscription
