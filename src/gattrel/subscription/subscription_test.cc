/*
 * Drives the subscription client against an in-memory peer, so no test opens a socket. Dialling
 * goes through the peer's factory, which records a fake connection; a test then queues frames or
 * read failures for the client's reader and compares the exact text the client wrote. The peer's
 * one mutex and condition variable serve its connections and the waiting test alike. `Run` blocks,
 * so it mostly goes on a thread of its own, and a test must see a connection, through `Written` or
 * `WaitRunning`, before it pushes anything. The typed tests at the end use the same peer to check
 * the documents built from records and variables.
 */
#include "gattrel/subscription/subscription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace quorb::gattrel::subscription {
namespace {

using libs::base::JsonValue;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// A scripted peer: every dial makes a new fake connection; the test pushes
// frames or read failures to the newest one and reads what was written.
class FakePeer {
 public:
  struct Conn;

  // The returned factory captures the peer by raw pointer, so the peer must outlive the client
  // that holds it.
  ConnFactory Factory() {
    return [this](const ConnOptions&) {
      std::lock_guard lk(mu_);
      // The size is read before the push, so a connection's index equals its place in `conns_`. It
      // is recorded before `Dial` runs, so `Conns` counts failed attempts too.
      conns_.push_back(std::make_shared<Conn>(this, static_cast<int>(conns_.size())));
      return conns_.back();
    };
  }

  // One fake connection. Its queues and flags are guarded by the peer's mutex, so the client's
  // threads and the test see the same order of events.
  struct Conn final : WebsocketConn {
    Conn(FakePeer* p, int i) : peer(p), index(i) {}
    Error Dial(std::string_view url) override {
      std::lock_guard lk(peer->mu_);
      // Recorded ahead of the failure check, so refused dials leave their URL as well.
      peer->urls_.emplace_back(url);
      if (peer->dial_fail_) return libs::pkgerrors::New("dial tcp 127.0.0.1:1: connect: connection refused");
      return {};
    }
    // Blocks the client's reader until an item is queued or the connection is cancelled. `Close`
    // does not end this wait: only `Cancel` or a queued item does.
    Expected<std::string> ReadJSON() override {
      std::unique_lock lk(peer->mu_);
      peer->cv_.wait(lk, [&] { return cancelled || !incoming.empty(); });
      // An empty queue here means the wait ended by cancellation. Items queued before the cancel
      // are still handed out first, one per call.
      if (incoming.empty()) return Unexpected(NewReadFailure(ReadFailure::Kind::kBroken, "use of closed connection"));
      auto item = std::move(incoming.front());
      incoming.pop_front();
      ++peer->reads_;
      return item;
    }
    Error WriteJSON(std::string_view text) override {
      std::unique_lock lk(peer->mu_);
      // A stalled peer: the write hangs until `Cancel`, and neither `Close` nor clearing
      // `block_writes_` releases it.
      if (peer->block_writes_) peer->cv_.wait(lk, [&] { return cancelled; });
      if (cancelled || closed) return libs::pkgerrors::New("write: broken pipe");
      // The predicate runs with `mu_` held, so it must not call the peer's locking methods. A
      // refused frame is not added to `written`.
      if (peer->fail_write_ && peer->fail_write_(index, text)) return libs::pkgerrors::New("write: broken pipe");
      written.emplace_back(text);
      peer->cv_.notify_all();
      return {};
    }
    void SetReadLimit(int64_t bytes) override { limit = bytes; }
    Error Close() override {
      std::lock_guard lk(peer->mu_);
      closed = true;
      // The close is noted among the frames, so a test can check its place in the order, for
      // example after "connection_terminate".
      written.emplace_back("<close 1000>");
      peer->cv_.notify_all();
      return {};
    }
    // Wakes both a reader waiting in `ReadJSON` and a writer held by `block_writes_`; each then
    // returns a failure unless the reader still has queued items.
    void Cancel() override {
      std::lock_guard lk(peer->mu_);
      cancelled = true;
      peer->cv_.notify_all();
    }

    FakePeer* peer;
    int index;
    // Frames and read failures share one queue, so a failure is read only after the frames pushed
    // before it.
    std::deque<Expected<std::string>> incoming;
    std::vector<std::string> written;
    int64_t limit = 0;
    bool closed = false;
    bool cancelled = false;
  };

  // Sends a frame (or a failure) on the newest connection.
  void Send(Expected<std::string> item) {
    // At least one connection must exist, since `back()` on an empty vector is undefined. The item
    // stays with that connection even if the client dials another one later.
    std::lock_guard lk(mu_);
    conns_.back()->incoming.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until connection `i` has written `n` frames; returns them.
  std::vector<std::string> Written(size_t i, size_t n, milliseconds limit = milliseconds(5000)) {
    // A time-out is not reported: the copy returned may hold fewer than `n` frames, or none if
    // connection `i` was never made, so callers check the size or contents. With `n` 0 and no
    // limit it is a snapshot.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return conns_.size() > i && conns_[i]->written.size() >= n; });
    return conns_.size() > i ? conns_[i]->written : std::vector<std::string>{};
  }
  size_t Conns() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  std::shared_ptr<Conn> At(size_t i) {
    std::lock_guard lk(mu_);
    return conns_.at(i);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::string> urls_;
  bool dial_fail_ = false;
  bool block_writes_ = false;
  // Gets the connection index and the frame text; true makes that write fail. Unset, writes go
  // through.
  std::function<bool(int, std::string_view)> fail_write_;
  int reads_ = 0;
};

// Waits (bounded) until the client serves a connection.
bool WaitRunning(const SubscriptionClient& client) {
  // At most 2000 polls of 10 ms, so it gives up after roughly 20 seconds.
  for (int i = 0; i < 2000 && client.IsRunning() != 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  return client.IsRunning() == 1;
}

// A well-formed UUID that no subscription here is given, for reaching the "no such subscription"
// path rather than the "not a UUID" one.
constexpr char kId[] = "0e3a5b1c-1111-4222-8333-44445555666f";

// Collects what a handler was given, as text, so that data and failures can be compared in one
// list.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // data, or "failure: text"
  Handler Make() {
    // The handler keeps a pointer to the recorder, which must outlive the deliveries. The lock is
    // needed because handler threads may call it at the same time.
    return [this](std::optional<std::string> data, Error failure) -> Error {
      std::lock_guard lk(mu);
      got.push_back(failure ? "failure: " + failure.Text() : data.value_or("<none>"));
      cv.notify_all();
      return {};
    };
  }
  // Returns whatever has arrived when the limit passes. The order is that of the handler threads,
  // not of the frames.
  std::vector<std::string> Wait(size_t n, milliseconds limit = milliseconds(3000)) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return got.size() >= n; });
    return got;
  }
};

class SubscriptionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<SubscriptionClient>("http://127.0.0.1:9/agent/query");
    // The short time-outs keep failing cases quick. A retry time-out of zero still allows a new
    // dial after a lost connection, which the reconnection tests rely on.
    client_->WithWebSocket(peer_.Factory())
        .WithTimeout(milliseconds(500))
        .WithRetryTimeout(milliseconds(0))
        .WithReadLimit(10485760)
        .WithConnectionParams({{"Quorb-Client-Version", JsonValue("v1")}, {"Authorization", JsonValue("Bearer t")}});
  }
  void StartRun() {
    run_ = std::async(std::launch::async, [this] { return client_->Run(); });
  }
  // Closing again is harmless for tests that already closed the client. `run_` is not valid when
  // `Run` was never started this way or its result was already taken with `get()`.
  void TearDown() override {
    (void)client_->Close();  // only that the client ends matters here
    if (run_.valid()) run_.wait_for(std::chrono::seconds(20));
  }

  // The member order matters: destruction runs backwards, so the future from `std::async` first
  // blocks until `Run` returns, then the client goes, and the peer it points to goes last.
  FakePeer peer_;
  std::unique_ptr<SubscriptionClient> client_;
  std::future<Error> run_;
};

// The exact "start" frame for the query `subscription{a}`. Comparisons are by whole text, so the
// key order id, type, payload is part of what is checked.
std::string Start(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"start","payload":{"query":"subscription{a}"}})";
}

// The peer never sends an acknowledgement, so seeing the second frame at all proves that the
// client did not wait for one.
TEST_F(SubscriptionClientTest, InitFirstThenStartsWithoutWaitingForAck) {
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  ASSERT_TRUE(id);
  StartRun();
  auto w = peer_.Written(0, 2);
  // The parameters come out in key order, "Authorization" first, although `SetUp` lists them the
  // other way round.
  EXPECT_THAT(w, ElementsAre(R"({"type":"connection_init","payload":{"Authorization":"Bearer t","Quorb-Client-Version":"v1"}})",
                             Start(*id)));
  // The client was given an "http" URL and dials it with the "ws" scheme.
  EXPECT_EQ(peer_.urls_.at(0), "ws://127.0.0.1:9/agent/query");
  EXPECT_EQ(peer_.At(0)->limit, 10485760);
}

// Ids are matched as UUIDs, not as strings: upper case, braces, the "urn:uuid:" prefix and 32 bare
// digits must all reach the subscription stored under the plain form.
TEST_F(SubscriptionClientTest, DeliversByIdInAnyUuidForm) {
  Recorder rec;
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, rec.Make());
  ASSERT_TRUE(id);
  StartRun();
  peer_.Written(0, 2);
  std::string upper = *id;
  // The cast to `unsigned char` is required because `toupper` is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string hex32;
  for (char c : *id) if (c != '-') hex32 += c;
  peer_.Send(R"({"type":"data","id":")" + upper + R"(","payload":{"data":{"n":1}}})");
  peer_.Send(R"({"payload":{"data":{"n":2}},"id":"{)" + *id + R"(}","type":"data"})");
  peer_.Send(R"({"type":"data","id":"urn:uuid:)" + *id + R"(","payload":{"data":{"n":3}}})");
  peer_.Send(R"({"type":"data","id":")" + hex32 + R"(","payload":{"data":{"n":4}}})");
  // Dropped: not a UUID, or no such subscription.
  peer_.Send(R"({"type":"data","id":"nope","payload":{"data":{"n":5}}})");
  peer_.Send(R"({"type":"data","id":")" + std::string(kId) + R"(","payload":{"data":{"n":6}}})");
  // A "data" frame whose payload carries "errors" reaches the handler as a failure, in the same
  // text form as an "error" frame.
  peer_.Send(R"({"type":"data","id":")" + *id + R"(","payload":{"errors":[{"message":"m","locations":[{"line":1,"column":16}]}]}})");
  peer_.Send(R"({"type":"error","id":")" + *id + R"(","payload":{"message":"refused"}})");
  // Six deliveries are due: n from 1 to 4 and the two failures. The frames with n 5 and 6 must not
  // be among them.
  auto got = rec.Wait(6);
  // Deliveries are concurrent, so the list is sorted; "f" comes before "{" in ASCII, which puts
  // the failures first.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("failure: Message: m, Locations: [{Line:1 Column:16}]",
                               "failure: Message: refused, Locations: []", R"({"n":1})", R"({"n":2})",
                               R"({"n":3})", R"({"n":4})"));
}

// When the server completes the only subscription, the client shuts down by itself and `Run`
// returns without a failure.
TEST_F(SubscriptionClientTest, CompleteOfTheLastSubscriptionClosesForGood) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  client_->WithLog([&](std::string_view m, std::string_view source) {
    std::lock_guard lk(log_mu);
    logged.push_back(std::string(source) + ": " + std::string(m));
  });
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  StartRun();
  peer_.Written(0, 2);
  peer_.Send(R"({"type":"complete","id":")" + *id + R"(","payload":null})");
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(run_.get());
  // The full life of a connection: init, start, stop, terminate, close. The stop is sent even
  // though the server has already completed the subscription.
  EXPECT_THAT(peer_.Written(0, 5), ElementsAre(testing::_, Start(*id), R"({"id":")" + *id + R"(","type":"stop"})",
                                               R"({"type":"connection_terminate"})", "<close 1000>"));
  EXPECT_EQ(peer_.Conns(), 1u);
  std::lock_guard lk(log_mu);
  // The exact list also shows that the log hook gets the received frame and the client's own
  // message, but not the frames the client wrote.
  EXPECT_THAT(logged, ElementsAre("server: " + std::string(R"({"type":"complete","id":")") + *id + R"(","payload":null})",
                                  "client: no running subscription. exiting..."));
}

TEST_F(SubscriptionClientTest, LostConnectionRestartsWithOldIds) {
  auto a = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  auto b = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  StartRun();
  auto first = peer_.Written(0, 3);
  peer_.Send(Unexpected(NewReadFailure(ReadFailure::Kind::kEndOfStream, "unexpected EOF")));
  auto second = peer_.Written(1, 3);
  ASSERT_EQ(second.size(), 3u);
  // A new connection begins with the same init frame as the first. The starts are compared in no
  // order, since ids are random.
  EXPECT_EQ(second[0], first[0]);
  EXPECT_THAT(std::vector<std::string>(second.begin() + 1, second.end()),
              testing::UnorderedElementsAre(Start(*a), Start(*b)));
}

// Only code 1000 leaves the client idle; the other codes listed, 0 included, bring a new
// connection.
TEST_F(SubscriptionClientTest, CloseFrameCodesDecideOnReconnection) {
  struct Case {
    int code;
    bool reconnects;
  } cases[] = {{1000, false}, {1001, true}, {1011, true}, {4000, true}, {0, true}};
  for (const auto& c : cases) {
    // Each case has its own peer and client, with the peer declared first so that it is destroyed
    // after the client.
    FakePeer peer;
    SubscriptionClient client("ws://127.0.0.1:9/q");
    std::vector<std::string> logged;
    std::mutex log_mu;
    client.WithWebSocket(peer.Factory()).WithRetryTimeout(milliseconds(0)).WithLog([&](auto m, auto) {
      std::lock_guard lk(log_mu);
      logged.emplace_back(m);
    });
    ASSERT_TRUE(client.SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); }));
    auto run = std::async(std::launch::async, [&] { return client.Run(); });
    peer.Written(0, 2);
    std::string text = "websocket: close " + std::to_string(c.code);
    peer.Send(Unexpected(NewReadFailure(ReadFailure::Kind::kCloseFrame, text, c.code)));
    if (c.reconnects) {
      EXPECT_EQ(peer.Written(1, 2).size(), 2u) << c.code;
      EXPECT_TRUE(WaitRunning(client));
      std::lock_guard lk(log_mu);
      EXPECT_THAT(logged, testing::Contains(text + ". Retry connecting...")) << c.code;
    } else {
      // Longer than the one-second spacing of dials, so an unwanted reconnection would have shown
      // up by now.
      std::this_thread::sleep_for(milliseconds(1200));
      EXPECT_EQ(peer.Conns(), 1u);
      // Idle still counts as running: `Run` has not returned and waits for `Close`.
      EXPECT_EQ(client.IsRunning(), 1);
    }
    EXPECT_FALSE(client.Close());
    EXPECT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

TEST_F(SubscriptionClientTest, UnsubscribeUnknownIdAndStop) {
  auto a = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  auto b = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  StartRun();
  peer_.Written(0, 3);
  ASSERT_TRUE(WaitRunning(*client_));
  // The odd wording is the client's literal message and must match to the letter.
  EXPECT_EQ(client_->Unsubscribe(kId).Text(), std::string("subscription id ") + kId + " doesn't not exist");
  EXPECT_FALSE(client_->Unsubscribe(*a));
  // The fourth frame after init and two starts. Subscription `b` remains, so no terminate follows
  // and the client keeps running.
  EXPECT_EQ(peer_.Written(0, 4).back(), R"({"id":")" + *a + R"(","type":"stop"})");
  EXPECT_EQ(client_->IsRunning(), 1);
}

TEST_F(SubscriptionClientTest, RetryTimeoutGivesUpForGood) {
  peer_.dial_fail_ = true;
  client_->WithRetryTimeout(milliseconds(1500));
  bool disconnected = false;
  client_->OnDisconnected([&] { disconnected = true; });
  const auto start = std::chrono::steady_clock::now();
  // Called on the test's own thread, since giving up ends it without help. The hook has therefore
  // run by the time `disconnected` is read.
  Error err = client_->Run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Text(), "retry timeout. exiting...");
  EXPECT_TRUE(disconnected);
  // Attempts at 0, 1 and 2 s; none after the sequence gave up.
  EXPECT_EQ(peer_.Conns(), 3u);
  // With a limit of 1.5 s the attempt at 1 s is still inside it, and the one at 2 s is the last,
  // so `Run` cannot return sooner than that.
  EXPECT_GE(took, milliseconds(2000));
  // After giving up, a reset reports no failure but dials nothing, so the count stays at three.
  EXPECT_FALSE(client_->Reset());
  EXPECT_EQ(peer_.Conns(), 3u);
}

TEST_F(SubscriptionClientTest, FailedInitOrStartWriteDialsANewConnection) {
  // Connection 0 fails its init write, connection 1 its start: both are
  // dropped and the subscription is started, with its id, on connection 2.
  peer_.fail_write_ = [](int conn, std::string_view text) {
    // The quotes around "start" make the search match the type value and not a stray word
    // elsewhere in the frame.
    return (conn == 0 && text.find("connection_init") != std::string_view::npos) ||
           (conn == 1 && text.find("\"start\"") != std::string_view::npos);
  };
  // The fixture's zero would not leave room for two failed connections before the third.
  client_->WithRetryTimeout(std::chrono::seconds(10));
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  StartRun();
  auto w = peer_.Written(2, 2, milliseconds(5000));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], Start(*id));
  // Dropped connections must be cancelled, as only that releases their blocked readers.
  EXPECT_TRUE(peer_.At(0)->cancelled);
  EXPECT_TRUE(peer_.At(1)->cancelled);
}

// Both calls wait for work done on the `Run` thread while a handler thread is busy, so a deadlock
// here would show as a time-out.
TEST_F(SubscriptionClientTest, HandlersMayUnsubscribeResetAndClose) {
  std::promise<Error> closed;
  std::shared_ptr<std::string> id = std::make_shared<std::string>();
  auto got = client_->SubscribeRaw("subscription{a}", std::nullopt, [&](auto, auto) {
    EXPECT_FALSE(client_->Reset());
    // A promise can be set only once, so the test sends a single data frame.
    closed.set_value(client_->Close());
    return Error();
  });
  *id = *got;
  StartRun();
  peer_.Written(0, 2);
  peer_.Send(R"({"type":"data","id":")" + *id + R"(","payload":{"data":{}}})");
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(peer_.Conns(), 2u);  // the reset reconnected once
  EXPECT_FALSE(client_->Close());
}

TEST_F(SubscriptionClientTest, CloseIsBoundedAgainstAPeerThatStoppedReading) {
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); });
  // Much longer than the bound checked below, so the quick return cannot come from the general
  // time-out.
  client_->WithTimeout(std::chrono::seconds(60));
  StartRun();
  peer_.Written(0, 2);
  ASSERT_TRUE(WaitRunning(*client_));
  {
    // The client is already running, so the flag must change under the mutex its writer threads
    // take.
    std::lock_guard lk(peer_.mu_);
    peer_.block_writes_ = true;
  }
  const auto start = std::chrono::steady_clock::now();
  Error err = client_->Close();
  EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(2000));
  // The hung write ends through `Cancel`, and its failure is what `Close` returns. The second
  // `Close` below has nothing left to do and returns none.
  EXPECT_EQ(err.Text(), "write: broken pipe");
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(client_->Close());
  // Subscribing after the close still succeeds, but no connection is made for it.
  EXPECT_TRUE(client_->SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); }));
  EXPECT_EQ(peer_.Conns(), 1u);
}

// The error hook's own result decides how `Run` ends: it returns "stop here", not the handler's
// "handler failed".
TEST_F(SubscriptionClientTest, HandlerFailuresReachTheErrorHook) {
  std::promise<std::string> seen;
  client_->OnError([&](SubscriptionClient&, Error e) {
    seen.set_value(e.Text());
    return libs::pkgerrors::New("stop here");
  });
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt,
                                  [](auto, auto) { return libs::pkgerrors::New("handler failed"); });
  StartRun();
  peer_.Written(0, 2);
  peer_.Send(R"({"type":"data","id":")" + *id + R"(","payload":{"data":{}}})");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "handler failed");
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run_.get().Text(), "stop here");
}

// The handler makes a fresh error that shares only its text with the client's constant, so the
// text alone marks a deliberate stop.
TEST_F(SubscriptionClientTest, SubscriptionStoppedEndsRunWithoutFailure) {
  auto id = client_->SubscribeRaw("subscription{a}", std::nullopt,
                                  [](auto, auto) { return libs::pkgerrors::New("subscription stopped"); });
  StartRun();
  peer_.Written(0, 2);
  peer_.Send(R"({"type":"data","id":")" + *id + R"(","payload":{"data":{}}})");
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(run_.get());
}

// Threads subscribe, unsubscribe (known and unknown ids) and reset while
// the peer pushes data and drops connections; then two racing `Close`
// calls. The client must end within its bound with every thread joined.
TEST_F(SubscriptionClientTest, RacingCallsAndDropsEndInABoundedClose) {
  // Repeated drops must lead to new connections here, not to the client giving up.
  client_->WithRetryTimeout(std::chrono::seconds(30));
  std::atomic<int> delivered{0};
  Handler count = [&](auto, auto) {
    delivered.fetch_add(1);
    return Error();
  };
  // This subscription is not removed by the threads. Without it, an `Unsubscribe` that took the
  // last one would close the client early.
  auto keep = client_->SubscribeRaw("subscription{a}", std::nullopt, count);
  StartRun();
  ASSERT_TRUE(WaitRunning(*client_));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        auto id = client_->SubscribeRaw("subscription{a}", std::nullopt, count);
        // Racing a reset and each other: any of these may fail.
        if (id) (void)client_->Unsubscribe(*id);
        (void)client_->Unsubscribe(kId);
        // One thread resets at iterations 49, 99, 149 and so on, while all four keep subscribing.
        if (t == 0 && i % 50 == 49) (void)client_->Reset();
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Iterations 199, 399 and so on drop the connection; the others send one valid frame and one
      // that is not JSON, which must not stop the client.
      if (i % 200 == 199) {
        peer_.Send(Unexpected(NewReadFailure(ReadFailure::Kind::kEndOfStream, "unexpected EOF")));
      } else {
        peer_.Send(R"({"type":"data","id":")" + *keep + R"(","payload":{"data":{"n":1}}})");
        peer_.Send("garbage");
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::this_thread::sleep_for(milliseconds(2500));
  stop.store(true);
  for (auto& t : threads) t.join();
  const auto start = std::chrono::steady_clock::now();
  auto other = std::async(std::launch::async, [&] { return client_->Close(); });
  (void)client_->Close();  // racing the other close: timed, not judged
  other.wait();
  EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // On a closed client a reset returns at once without a failure.
  EXPECT_FALSE(client_->Reset());
  EXPECT_GT(delivered.load(), 0);
  // Per connection: "connection_init" first, nothing after
  // "connection_terminate", no id started twice.
  for (size_t i = 0; i < peer_.Conns(); ++i) {
    // Asking for 0 frames with no wait takes a copy of what was written. The client has ended, so
    // the record is final.
    auto w = peer_.Written(i, 0, milliseconds(0));
    ASSERT_FALSE(w.empty());
    EXPECT_NE(w[0].find("connection_init"), std::string::npos);
    // Fresh for each connection: an id may be started again on a later one, but not twice on the
    // same.
    std::set<std::string> started;
    bool terminated = false;
    for (const auto& f : w) {
      EXPECT_FALSE(terminated && f != "<close 1000>") << f;
      if (f.find("connection_terminate") != std::string::npos) terminated = true;
      if (f.find("\"start\"") != std::string::npos) {
        // A start frame opens with `{"id":"`, which is 7 characters, so the 36 after it are the
        // UUID. `insert` reports false for a repeat.
        EXPECT_TRUE(started.insert(f.substr(7, 36)).second) << f;
      }
    }
  }
}

// Typed subscriptions: the document built from the record, the variables
// sent as written, and a document that cannot be built stores nothing.
TEST(SubscriptionTypedTest, BuildsTheDocumentAndSendsTheVariables) {
  // The types refer to each other by raw pointer, so they stay in this scope for as long as the
  // cases use them.
  Type str{.kind = Kind::kString, .name = "string", .text = "string"};
  Type num{.kind = Kind::kInt, .name = "int", .text = "int"};
  // A pointer type is declared as nullable, `String`, where the plain `num` becomes `Int!`.
  Type ref{.kind = Kind::kReference, .text = "*string", .elem = &str};
  Type map{.kind = Kind::kMap, .text = "map[string]int", .elem = &num, .key = &str};
  Type rec{.kind = Kind::kRecord, .name = "Update", .text = "main.Update",
           .fields = {{.name = "Name", .type = &str}, {.name = "Id", .type = &num}}};
  Type bad{.kind = Kind::kRecord, .name = "Bad", .text = "main.Bad", .fields = {{.name = "M", .type = &map}}};
  // Listed b before a, yet both the declarations and the values come out in key order. The text
  // "7" is sent as the number 7.
  Variables vars{{"b", Value{.type = &num, .text = "7"}}, {"a", Value{.type = &ref, .items = {{.type = &str, .text = "x"}}}}};
  Variables bad_value{{"b", Value{.type = &num, .text = "seven"}}};
  struct Directive final : Option {
    std::string Type() const override { return "operation_directive"; }
    std::string String() const override { return "@live"; }
  } live;
  // An option type the builder does not know, which must fail the subscription instead of being
  // ignored.
  struct Unknown final : Option {
    std::string Type() const override { return "operation_alias"; }
    std::string String() const override { return "x"; }
  } unknown;
  OperationNameOption first("First");

  struct Case {
    std::string name;  // empty: Subscribe, else NamedSubscribe
    const Type* record;
    const Variables* vars;
    std::vector<const Option*> options;
    std::string want;  // the "start" payload, or "failure: text"
  } cases[] = {
      {"", &rec, nullptr, {}, R"({"query":"subscription{name,id}"})"},
      {"", &rec, &vars, {&live},
       R"({"query":"subscription ($a:String$b:Int!) @live {name,id}","variables":{"a":"x","b":7}})"},
      {"OnUpdate", &rec, &vars, {},
       R"({"query":"subscription OnUpdate($a:String$b:Int!){name,id}","variables":{"a":"x","b":7}})"},
      // The given name replaces one among the options.
      {"OnUpdate", &rec, nullptr, {&first}, R"({"query":"subscription OnUpdate{name,id}"})"},
      {"", &bad, nullptr, {},
       "failure: failed to write query: failed to write query for struct field `M`: type map[string]int is not "
       "supported, use [][2]interface{} instead"},
      {"OnUpdate", &rec, nullptr, {&unknown}, "failure: invalid query option type: operation_alias"},
      {"", &rec, &bad_value, {}, R"(failure: invalid int value "seven")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakePeer peer;
    SubscriptionClient client("ws://127.0.0.1:9/q");
    client.WithWebSocket(peer.Factory()).WithTimeout(milliseconds(500)).WithRetryTimeout(milliseconds(0));
    auto handler = [](std::optional<std::string>, Error) { return Error(); };
    Value record{.type = c.record};
    auto id = c.name.empty() ? client.Subscribe(record, c.vars, handler, c.options)
                             : client.NamedSubscribe(c.name, record, c.vars, handler, c.options);
    // For the failing cases no `Run` is started: the failure comes from the subscribe call itself.
    if (!id) {
      EXPECT_EQ("failure: " + id.error().Text(), c.want);
      // Nothing stored.
      EXPECT_EQ(client.Unsubscribe("x").Text(), "subscription id x doesn't not exist");
      continue;
    }
    auto run = std::async(std::launch::async, [&] { return client.Run(); });
    auto w = peer.Written(0, 2);
    ASSERT_EQ(w.size(), 2u);
    // For the successful cases `want` is the whole payload, placed in the frame exactly as
    // written.
    EXPECT_EQ(w[1], R"({"id":")" + *id + R"(","type":"start","payload":)" + c.want + "}");
    (void)client.Close();  // only that the client ends matters here
    run.wait_for(std::chrono::seconds(20));
  }
}

// Runs once with only the options and once with both; a factory set directly wins, even when it is
// set after the options.
TEST(SubscriptionTypedTest, WebsocketOptionsDialThroughTheirClientUnlessAFactoryIsSet) {
  for (bool with_factory : {false, true}) {
    FakePeer options_peer, factory_peer;
    SubscriptionClient client("http://127.0.0.1:9/q");
    client.WithWebSocketOptions({.http_client = options_peer.Factory()}).WithTimeout(milliseconds(500));
    if (with_factory) client.WithWebSocket(factory_peer.Factory());
    ASSERT_TRUE(client.SubscribeRaw("subscription{a}", std::nullopt, [](auto, auto) { return Error(); }));
    auto run = std::async(std::launch::async, [&] { return client.Run(); });
    FakePeer& used = with_factory ? factory_peer : options_peer;
    EXPECT_EQ(used.Written(0, 2).size(), 2u);
    // The peer not chosen must see no dial at all, so the client does not fall back from one to
    // the other.
    EXPECT_EQ((with_factory ? options_peer : factory_peer).Conns(), 0u);
    (void)client.Close();  // only that the client ends matters here
    run.wait_for(std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace quorb::gattrel::subscription
