#include "libs/workerspool/workerspool.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/log/log_test_hooks.h"
#include "testutil/fake_clock.h"

namespace quorb::libs::workerspool {
namespace {

using namespace std::chrono_literals;

// True when `f` is still running after a short while.
template <class F>
bool StillWaiting(const std::future<F>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

TEST(ChanTest, CapacityBoundsSendsAndZeroHandsOver) {
  struct Case {
    size_t capacity;
    int returning_at_once;  // sends that return without a receiver
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.capacity);
    auto ctx = context::Background();
    Chan<int> ch(c.capacity);
    for (int i = 0; i < c.returning_at_once; ++i) ASSERT_TRUE(ch.Send(*ctx, i));
    auto blocked = std::async(std::launch::async, [&] { return ch.Send(*ctx, 100); });
    EXPECT_TRUE(StillWaiting(blocked));
    // Receiving makes room (or takes the handed-over item) and keeps order.
    for (int i = 0; i < c.returning_at_once; ++i) EXPECT_EQ(ch.Recv(*ctx), i);
    if (c.returning_at_once == 0) {
      EXPECT_EQ(ch.Recv(*ctx), 100);
    }
    EXPECT_TRUE(blocked.get());
    if (c.returning_at_once > 0) {
      EXPECT_EQ(ch.Recv(*ctx), 100);
    }
    EXPECT_EQ(ch.Len(), 0u);
  }
}

// The ring grows past its first size and wraps, keeping order; bulk
// receives take at most what is asked and at least one item, and tell
// what they left.
TEST(ChanTest, RingWrapsAndBulkReceivesKeepOrder) {
  auto ctx = context::Background();
  testutil::FakeClock clock;
  Chan<std::string> ch(40);
  std::vector<std::string> got;
  int next = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 37; ++i) ASSERT_TRUE(ch.Send(*ctx, std::to_string(next++)));
    size_t left = 99;
    EXPECT_EQ(ch.RecvUntil(*ctx, clock, clock.Now(), 0, got, &left), 1u);
    EXPECT_EQ(left, 36u);
    EXPECT_EQ(ch.RecvUntil(*ctx, clock, clock.Now(), 20, got, &left), 20u);
    EXPECT_EQ(left, 16u);
    EXPECT_EQ(ch.TryRecv(100, got, &left), 16u);
    EXPECT_EQ(left, 0u);
    left = 99;
    EXPECT_EQ(ch.TryRecv(100, got, &left), 0u);
    EXPECT_EQ(left, 0u);
    left = 99;
    EXPECT_EQ(ch.RecvUntil(*ctx, clock, clock.Now(), 20, got, &left), 0u);  // the deadline has come
    EXPECT_EQ(left, 0u);
  }
  ASSERT_EQ(got.size(), 185u);
  for (int i = 0; i < 185; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// An item that counts the objects of its kind alive and how it was made:
// a channel holds exactly the items in it, each moved in and out once.
struct Counted {
  static inline int alive = 0;
  static inline int made_empty = 0;  // default-constructed
  static inline int assigned = 0;    // move-assigned
  int value = -1;
  Counted() {
    ++alive;
    ++made_empty;
  }
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(Counted&& other) noexcept : value(std::exchange(other.value, -1)) { ++alive; }
  Counted& operator=(Counted&& other) noexcept {
    ++assigned;
    value = std::exchange(other.value, -1);
    return *this;
  }
  ~Counted() { --alive; }
  static void Reset() { alive = made_empty = assigned = 0; }
};

// Through growth, wrapping, every kind of receive, a withdrawn send and the
// channel's end: no empty item is made to fill a place, no item is
// assigned, and every item sent is destroyed once.
TEST(ChanTest, PlacesHoldOnlyTheItemsInTheChannel) {
  Counted::Reset();
  {
    auto ctx = context::Background();
    testutil::FakeClock clock;
    // Each round leaves 6 more items behind: the ring (16, 32, then 64
    // places) wraps from the second round on and grows while wrapped in
    // the sixth.
    Chan<Counted> ch(200);
    std::vector<Counted> got;
    got.reserve(200);
    int next = 0;
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 37; ++i) ASSERT_TRUE(ch.Send(*ctx, Counted(next++)));
      EXPECT_EQ(Counted::alive, static_cast<int>(ch.Len() + got.size()));
      std::optional<Counted> one = ch.Recv(*ctx);
      ASSERT_TRUE(one.has_value());
      got.push_back(std::move(*one));
      one.reset();
      EXPECT_EQ(ch.RecvUntil(*ctx, clock, clock.Now(), 20, got), 20u);
      EXPECT_EQ(ch.TryRecv(10, got), 10u);
    }
    // Left in the channel: 6 x 6 items, destroyed with it.
    EXPECT_EQ(ch.Len(), 36u);
    EXPECT_EQ(Counted::alive, static_cast<int>(36 + got.size()));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value, static_cast<int>(i)) << i;
    got.clear();
  }
  EXPECT_EQ(Counted::alive, 0);
  {
    // A send into a capacity-0 channel that nobody takes is withdrawn.
    auto ctx = context::WithCancel(context::Background());
    Chan<Counted> ch(0);
    auto send = std::async(std::launch::async, [&] { return ch.Send(*ctx, Counted(7)); });
    EXPECT_TRUE(StillWaiting(send));
    ctx->Cancel();
    EXPECT_FALSE(send.get());
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_EQ(Counted::alive, 0);
  }
  EXPECT_EQ(Counted::made_empty, 0);
  EXPECT_EQ(Counted::assigned, 0);
}

// A timed receive ends at its deadline on the given clock, or early on an
// item; a cancelled context wins over a waiting item.
// Many senders and receivers at once through a small channel, senders
// waiting for room and receivers for items: every item arrives exactly
// once and no one is left waiting.
// At capacity 8 waiting senders are woken at each item taken; at 64 they
// are woken once the full channel is down to its low-water mark, each
// woken sender waking the next while room is left (with one receiver and
// many more senders than free room, most wake-ups are passed on by
// senders).
void ManySendersAndReceivers(size_t capacity, int senders = 8, int receivers = 3) {
  SCOPED_TRACE(testing::Message() << capacity << " " << senders << " senders " << receivers << " receivers");
  constexpr int kItems = 2000;
  auto ctx = context::WithCancel(context::Background());
  Chan<std::pair<int, int>> ch(capacity);
  std::vector<std::vector<int>> got(static_cast<size_t>(senders));
  std::mutex got_mu;
  std::atomic<int> left{senders * kItems};
  std::vector<std::thread> threads;
  for (int r = 0; r < receivers; ++r) {
    threads.emplace_back([&] {
      while (std::optional<std::pair<int, int>> item = ch.Recv(*ctx)) {
        {
          std::lock_guard lock(got_mu);
          got[static_cast<size_t>(item->first)].push_back(item->second);
        }
        if (left.fetch_sub(1) == 1) ctx->Cancel();
      }
    });
  }
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.Send(*context::Background(), {s, i}));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int s = 0; s < senders; ++s) {
    std::vector<int> sorted = got[static_cast<size_t>(s)];
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(sorted[static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, ManySendersAndReceiversDeliverEachItemOnce) {
  ManySendersAndReceivers(8);
  ManySendersAndReceivers(64);
  ManySendersAndReceivers(64, 32, 1);
}

// Every wait on a channel whose poll is a minute ends by a wake-up made
// for it: senders blocked on the full channel (woken one after another
// from the low-water mark) and receivers blocked on the empty one. A
// wake-up lost anywhere leaves a thread waiting for the poll, and the run,
// which takes well under a second, then lasts a minute. Receivers take
// one item at a time (Recv) or up to 16 (RecvUntil, as the post-processing
// workers do); each ends at the first of the end marks sent once every
// item has arrived, passing on any other it took with it.
TEST(ChanTest, WaitsOnAFullOrEmptyChannelEndByWakeUpsNotByThePoll) {
  struct Case {
    size_t capacity;
    int senders;
    int receivers;
    size_t batch;  // 0: Recv
  };
  const Case cases[] = {
      {1, 32, 1, 0}, {2, 64, 1, 16}, {4, 64, 3, 16}, {16, 8, 2, 0}, {64, 64, 1, 16},
  };
  constexpr int kItems = 300;
  constexpr std::pair<int, int> kEnd{-1, -1};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.senders << " senders, " << c.receivers
                                    << " receivers taking " << c.batch);
    const auto start = std::chrono::steady_clock::now();
    auto ctx = context::Background();
    Chan<std::pair<int, int>> ch(c.capacity, std::chrono::minutes(1));
    std::atomic<int> received{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < c.receivers; ++r) {
      threads.emplace_back([&] {
        std::vector<std::pair<int, int>> got;
        while (true) {
          got.clear();
          if (c.batch == 0) {
            got.push_back(*ch.Recv(*ctx));
          } else {
            ch.RecvUntil(*ctx, qov_time::RealClock(), qov_time::Clock::kNever, c.batch, got);
          }
          const auto marks = std::count(got.begin(), got.end(), kEnd);
          received += static_cast<int>(got.size() - static_cast<size_t>(marks));
          if (marks == 0) continue;
          for (int i = 1; i < marks; ++i) ch.Send(*ctx, kEnd);
          ++ended;
          return;
        }
      });
    }
    for (int s = 0; s < c.senders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.Send(*ctx, {s, i}));
      });
    }
    for (size_t i = static_cast<size_t>(c.receivers); i < threads.size(); ++i) threads[i].join();
    while (received.load() < c.senders * kItems) std::this_thread::yield();
    for (int r = 0; r < c.receivers; ++r) ASSERT_TRUE(ch.Send(*ctx, kEnd));
    for (int r = 0; r < c.receivers; ++r) threads[static_cast<size_t>(r)].join();
    EXPECT_EQ(ended.load(), c.receivers);
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// SendAll of `items`, given as they are or (`pointed`) as pointers to them.
bool SendAllOf(Chan<std::string>& ch, const context::Context& ctx, std::vector<std::string>& items, bool pointed,
               size_t& put) {
  if (!pointed) return ch.SendAll(ctx, std::span<std::string>(items), put);
  std::vector<std::string*> pointers;
  for (std::string& item : items) pointers.push_back(&item);
  return ch.SendAll(ctx, std::span<std::string* const>(pointers), put);
}

// Items sent together arrive in order, also through a channel smaller
// than the lot (the sender waits for room) and one of capacity 0; a
// cancelled wait for room reports the items put and leaves the rest. The
// same for items sent through pointers to them, moved from where they are.
TEST(ChanTest, SendAllKeepsOrderWaitsForRoomAndReportsWhatWasPut) {
  for (const bool pointed : {false, true}) {
    SCOPED_TRACE(pointed ? "pointed to" : "given");
    for (size_t capacity : {0u, 3u, 64u}) {
      SCOPED_TRACE(capacity);
      auto ctx = context::Background();
      Chan<std::string> ch(capacity);
      std::vector<std::string> items;
      for (int i = 0; i < 10; ++i) items.push_back(std::to_string(i));
      auto receiver = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        while (got.size() < 10) got.push_back(*ch.Recv(*ctx));
        return got;
      });
      size_t put = 99;
      EXPECT_TRUE(SendAllOf(ch, *ctx, items, pointed, put));
      EXPECT_EQ(put, 10u);
      EXPECT_THAT(receiver.get(), ::testing::ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
    }
    auto ctx = context::WithCancel(context::Background());
    Chan<std::string> ch(2);
    std::vector<std::string> items = {"a", "b", "c", "d"};
    size_t put = 0;
    auto send = std::async(std::launch::async, [&] { return SendAllOf(ch, *ctx, items, pointed, put); });
    EXPECT_TRUE(StillWaiting(send));
    ctx->Cancel();
    EXPECT_FALSE(send.get());
    EXPECT_EQ(put, 2u);
    EXPECT_THAT(items, ::testing::ElementsAre("", "", "c", "d"));
    EXPECT_EQ(ch.Len(), 2u);
  }
}

TEST(ChanTest, RecvUntilEndsAtTheDeadlineOrOnAnItem) {
  auto ctx = context::WithCancel(context::Background());
  testutil::FakeClock clock;
  Chan<int> ch(4);
  std::vector<int> got;
  auto timed = std::async(std::launch::async, [&] { return ch.RecvUntil(*ctx, clock, clock.Now() + 5s, 4, got); });
  clock.AwaitSleepers(1);
  clock.Advance(5s);
  EXPECT_EQ(timed.get(), 0u);
  auto fed = std::async(std::launch::async, [&] { return ch.RecvUntil(*ctx, clock, clock.Now() + 5s, 4, got); });
  clock.AwaitSleepers(1);
  ASSERT_TRUE(ch.Send(*ctx, 7));
  EXPECT_EQ(fed.get(), 1u);
  EXPECT_THAT(got, ::testing::ElementsAre(7));
  ASSERT_TRUE(ch.Send(*ctx, 8));
  ctx->Cancel();
  EXPECT_EQ(ch.RecvUntil(*ctx, clock, clock.Now() + 5s, 4, got), 0u);
  EXPECT_EQ(ch.Len(), 1u);
}

// With WakeReceiversAt(3), sends that leave fewer than 3 items make no
// wake-up call: a waiting receiver finds them at its next look; the send
// that reaches 3 wakes it at once.
TEST(ChanTest, ReceiversWokenOnlyOnceTheChannelHoldsTheirCount) {
  auto ctx = context::WithCancel(context::Background());
  testutil::FakeClock clock;
  Chan<int> ch(8);
  ch.WakeReceiversAt(3);
  std::vector<int> got;
  auto polled = std::async(std::launch::async, [&] { return ch.RecvUntil(*ctx, clock, clock.Now() + 5s, 8, got); });
  clock.AwaitSleepers(1);
  ASSERT_TRUE(ch.Send(*ctx, 1));
  ASSERT_TRUE(ch.Send(*ctx, 2));
  EXPECT_EQ(polled.wait_for(100ms), std::future_status::timeout);  // not woken
  clock.Advance(kPollInterval);                                       // its next look
  EXPECT_EQ(polled.get(), 2u);
  auto woken = std::async(std::launch::async, [&] { return ch.RecvUntil(*ctx, clock, clock.Now() + 5s, 8, got); });
  clock.AwaitSleepers(1);
  int items[] = {3, 4, 5};
  size_t put = 0;
  ASSERT_TRUE(ch.SendAll(*ctx, std::span<int>(items, 2), put));
  EXPECT_EQ(woken.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(ch.Send(*ctx, items[2]));
  EXPECT_EQ(woken.get(), 3u);  // no time passed on the clock
  EXPECT_THAT(got, ::testing::ElementsAre(1, 2, 3, 4, 5));
}

TEST(ChanTest, CancelEndsWaitsAndWithdrawsUndeliveredItem) {
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    auto ctx = context::WithCancel(context::Background());
    Chan<int> ch(capacity);
    if (capacity == 1) {
      ASSERT_TRUE(ch.Send(*ctx, 1));
    }
    auto send = std::async(std::launch::async, [&] { return ch.Send(*ctx, 2); });
    EXPECT_TRUE(StillWaiting(send));
    ctx->Cancel();
    EXPECT_FALSE(send.get());
    EXPECT_EQ(ch.Len(), capacity);  // the cancelled send left nothing behind
    EXPECT_EQ(ch.Recv(*ctx), std::nullopt);
  }
  auto ctx = context::WithCancel(context::Background());
  Chan<int> empty(0);
  auto recv = std::async(std::launch::async, [&] { return empty.Recv(*ctx); });
  EXPECT_TRUE(StillWaiting(recv));
  ctx->Cancel();
  EXPECT_EQ(recv.get(), std::nullopt);
}

// A handler whose runs block until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> handled;
  int running = 0;

  void Run(int item) {
    std::unique_lock<std::mutex> lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    handled.push_back(item);
    --running;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return running == n; });
  }
};

TEST(DispatcherTest, OneWorkerHandlesItemsInOrder) {
  auto ctx = context::WithCancel(context::Background());
  auto work = std::make_shared<Chan<int>>(0);
  std::mutex mu;
  std::vector<int> handled;
  std::set<std::thread::id> threads;
  {
    Dispatcher<int> d(work, 1);
    d.Start(ctx, [&](const context::Context&, int item) {
      std::lock_guard<std::mutex> lock(mu);
      handled.push_back(item);
      threads.insert(std::this_thread::get_id());
    });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(work->Send(*ctx, i));
    // The last item was taken; wait until its run ended.
    for (int tries = 0; tries < 10000; ++tries) {
      std::lock_guard<std::mutex> lock(mu);
      if (handled.size() == 20) break;
      std::this_thread::sleep_for(2ms);
    }
    ctx->Cancel();
  }  // joins
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(handled, want);
  EXPECT_EQ(threads.size(), 1u);
}

// A pool given a thread name runs its items on threads of that name; one
// without keeps the name its threads were started with (their starter's).
TEST(DispatcherTest, ThreadNameNamesTheWorkers) {
  char starter[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), starter, sizeof starter), 0);
  const struct {
    std::string given;
    std::string want;
  } cases[] = {{"quorb-test", "quorb-test"}, {"", starter}, {"a-name-longer-than-15", starter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto ctx = context::WithCancel(context::Background());
    auto work = std::make_shared<Chan<int>>(0);
    std::promise<std::string> seen;
    {
      Dispatcher<int> d(work, 1, c.given);
      d.Start(ctx, [&](const context::Context&, int) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value(name);
      });
      ASSERT_TRUE(work->Send(*ctx, 1));
      EXPECT_EQ(seen.get_future().get(), c.want);
      ctx->Cancel();
    }  // joins
  }
}

TEST(DispatcherTest, BusyWorkersLeaveOneItemHeldThenSendsWait) {
  auto ctx = context::WithCancel(context::Background());
  auto work = std::make_shared<Chan<int>>(0);
  Gate gate;
  Dispatcher<int> d(work, 2);
  d.Start(ctx, [&](const context::Context&, int item) { gate.Run(item); });
  ASSERT_TRUE(work->Send(*ctx, 1));
  ASSERT_TRUE(work->Send(*ctx, 2));
  gate.WaitRunning(2);
  // Both workers busy: the dispatch loop takes one more and holds it.
  auto third = std::async(std::launch::async, [&] { return work->Send(*ctx, 3); });
  EXPECT_EQ(third.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  auto fourth = std::async(std::launch::async, [&] { return work->Send(*ctx, 4); });
  EXPECT_TRUE(StillWaiting(fourth));
  gate.Open();
  EXPECT_TRUE(fourth.get());
  for (int tries = 0; tries < 10000; ++tries) {
    {
      std::lock_guard<std::mutex> lock(gate.mu);
      if (gate.handled.size() == 4) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ctx->Cancel();
  d.Join();
  std::lock_guard<std::mutex> lock(gate.mu);
  EXPECT_THAT(gate.handled, ::testing::UnorderedElementsAre(1, 2, 3, 4));
}

TEST(DispatcherTest, LogLinesCarryWorkerUuidAndBracketEachRun) {
  log::test_hooks::CaptureSink sink;
  std::vector<std::string> lines;
  {
    log::test_hooks::ScopedLogger scoped(log::Config{"debug", "json", true}, &sink);
    auto ctx = context::WithCancel(context::Background());
    auto work = std::make_shared<Chan<int>>(0);
    std::atomic<int> entered{0};
    {
      Dispatcher<int> d(work, 2);
      d.Start(ctx, [&](const context::Context&, int item) {
        ++entered;
        log::Info().Int("item", item).Msg("handling");
        if (item == 3) throw std::runtime_error("boom");
      });
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(work->Send(*ctx, i));
      // Every item reached its handler (the one that throws too); a worker
      // ends the run it is in before it sees the end of the context.
      for (int tries = 0; tries < 10000 && entered < 4; ++tries) std::this_thread::sleep_for(2ms);
      ctx->Cancel();
    }
    for (auto& [stream, line] : sink.Lines()) lines.push_back(line);
  }
  auto field = [](const std::string& line, const std::string& key) -> std::string {
    const std::string k = "\"" + key + "\":\"";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    return line.substr(at, line.find('"', at) - at);
  };
  // Per worker uuid: the sequence of its lines.
  std::map<std::string, std::vector<std::string>> by_worker;
  std::vector<std::string> dispatcher;
  for (const std::string& line : lines) {
    const std::string msg = field(line, "_msg");
    if (msg.rfind("Dispatcher", 0) == 0) dispatcher.push_back(msg);
    if (msg.rfind("Worker", 0) == 0) {
      ASSERT_EQ(field(line, "uuid").size(), 36u) << line;
      by_worker[field(line, "uuid")].push_back(msg);
    }
  }
  EXPECT_EQ(dispatcher, (std::vector<std::string>{"Dispatcher created", "Dispatcher started", "Dispatcher stopped"}));
  ASSERT_EQ(by_worker.size(), 2u);
  int received = 0;
  for (auto& [uuid, msgs] : by_worker) {
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.front(), "Worker started");
    EXPECT_EQ(msgs.back(), "Worker stopped");
    for (size_t i = 1; i + 1 < msgs.size(); ++i) {
      if (msgs[i] == "Worker received batch") {
        ++received;
        // A handler that threw is reported before the bracket closes.
        if (msgs[i + 1] == "Worker handler raised an exception") ++i;
        EXPECT_EQ(msgs[i + 1], "Worker finished batch");
      }
    }
  }
  EXPECT_EQ(received, 4);
}

}  // namespace
}  // namespace quorb::libs::workerspool
