/*
 * Keeps a set of GraphQL subscriptions alive over one websocket at a time. The thread inside `Run`
 * is the owner: it dials, writes the start and stop frames and takes requests from the `events_`
 * queue, while a reader thread turns incoming frames into events or into handler tasks on a small
 * pool. While the owner is serving, public calls queue an event and wait for its waiter; otherwise
 * they change `subs_` directly. `mu_` guards this shared state and `cv_` announces its changes.
 * `generation_` grows whenever a connection is given up, so that what an older reader still
 * reports can be told apart. Once closed, a client does not run again.
 */
#include "gattrel/subscription/subscription.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "libs/base/json_writer.h"
#include "libs/uuid/uuid.h"

namespace quorb::gattrel::subscription {

using libs::base::JsonValue;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Handler threads and the depth of their queue.
constexpr size_t kHandlerThreads = 4;
// With all four threads busy, 64 further deliveries fit here; the 69th outstanding one makes
// `Push` wait, which in turn holds up the reader that called it.
constexpr size_t kHandlerQueue = 64;
// Connection attempts are at least this far apart.
constexpr milliseconds kRetryInterval(1000);
// How long `Close` lets the owner finish the orderly close before it cuts
// the connection, and how long it waits after that.
constexpr milliseconds kCloseGrace(1500);
constexpr milliseconds kCloseCut(400);

std::string WebsocketURL(std::string_view url) {
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  return std::string(url);
}

bool KnownType(std::string_view t) {
  return t == kConnectionAck || t == kConnectionError || t == kData || t == kErrorType || t == kComplete ||
         t == kKeepAlive || t == kConnectionInit || t == kStart || t == kStop || t == kConnectionTerminate;
}

}  // namespace

// A bounded pool of handler threads. Tasks run concurrently and in no
// order; `Push` waits while the queue is full.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  // Queues a task; false when the pool stopped or `abandon` turned true
  // while waiting for room.
  bool Push(std::function<void()> task, const std::function<bool()>& abandon) {
    std::unique_lock lk(mu_);
    while (!stopped_ && tasks_.size() >= kHandlerQueue) {
      // The wait is cut into 50 ms slices because what `abandon` looks at changes without `space_`
      // being notified.
      space_.wait_for(lk, milliseconds(50));
      if (stopped_) break;
      if (tasks_.size() >= kHandlerQueue) {
        // `abandon` takes the client's `mu_`, so it is called without the pool's lock and the two
        // are not nested here. Room may appear or the pool may stop meanwhile, hence the loop
        // tests both again after relocking.
        lk.unlock();
        const bool give_up = abandon();
        lk.lock();
        if (give_up) return false;
      }
    }
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    // Threads are made on demand: none before the first task, then one more whenever a task
    // arrives while no thread is counted idle, up to four. Each holds a shared pointer to the
    // pool, so a thread detached by `Stop` can still use the mutex and the queue.
    if (threads_.size() < kHandlerThreads && idle_ == 0) {
      auto self = shared_from_this();
      threads_.emplace_back([self] { self->Work(); });
    }
    work_.notify_one();
    return true;
  }

  // Drops queued tasks; none starts after. Joins the threads other than the
  // caller's own (which ends when its task returns).
  void Stop() {
    // The threads are moved out under the lock and joined without it, because a worker needs `mu_`
    // to see `stopped_` and return. A second call finds the vector empty and has nothing to join.
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      tasks_.clear();
      threads.swap(threads_);
    }
    work_.notify_all();
    space_.notify_all();
    for (auto& t : threads) {
      // This is the case of a handler that closes the client: `Stop` then runs on a pool thread,
      // and a thread cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lk, [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      // Tested before the queue is touched, since `Stop` wakes the workers with an empty queue and
      // `front` would then have no element.
      if (stopped_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      space_.notify_one();
      lk.unlock();
      try {
        task();
      } catch (...) {
        // A handler's exception ends its delivery only.
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

struct SubscriptionClient::Sub {
  std::string query;
  std::optional<JsonValue> variables;
  Handler handler;
  bool started = false;  // touched by the owner only
};

// Carries the result of one queued request back to the caller blocked on it. Both sides hold it
// through a shared pointer, and `done` and `err` are written under the client's `mu_` before `cv_`
// is notified.
struct SubscriptionClient::Waiter {
  bool done = false;
  Error err;
  std::string id;
};

// One item of work for the owner. `generation` and `end` are filled in for `kReaderEnd` only and
// `err` for `kHandlerFailure` only. A null `waiter` means that nobody waits for the outcome, as
// with the events the reader posts.
struct SubscriptionClient::Event {
  enum Kind { kSubscribe, kUnsubscribe, kComplete, kReset, kClose, kReaderEnd, kHandlerFailure };
  Kind kind = kReset;
  std::string id;
  std::shared_ptr<Sub> sub;
  std::shared_ptr<Waiter> waiter;
  uint64_t generation = 0;
  ReaderEnd end = ReaderEnd::kReset;
  Error err;
};

SubscriptionClient::SubscriptionClient(std::string url)
    : url_(std::move(url)),
      ctx_(libs::context::WithCancel(libs::context::Background())),
      pool_(std::make_shared<HandlerPool>()) {}

SubscriptionClient::~SubscriptionClient() {
  // Nothing is left to take a close's error here.
  (void)Close();
  pool_->Stop();
  JoinReader();
}

// This and the setters below write without `mu_`, and the owner and reader threads read most of
// these fields without it too, so configure the client before `Run` starts.
SubscriptionClient& SubscriptionClient::WithWebSocket(ConnFactory factory) {
  create_conn_ = std::move(factory);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithWebSocketOptions(WebsocketOptions options) {
  websocket_options_ = std::move(options);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithConnectionParams(JsonValue::Object params) {
  connection_params_ = std::move(params);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithTimeout(Duration timeout) {
  timeout_ = timeout;
  return *this;
}
SubscriptionClient& SubscriptionClient::WithRetryTimeout(Duration timeout) {
  retry_timeout_ = timeout;
  return *this;
}
SubscriptionClient& SubscriptionClient::WithLog(LogHook hook) {
  log_ = std::move(hook);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithoutLogTypes(std::vector<std::string> types) {
  disabled_log_types_ = std::move(types);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithReadLimit(int64_t bytes) {
  read_limit_ = bytes;
  return *this;
}
SubscriptionClient& SubscriptionClient::OnError(std::function<Error(SubscriptionClient&, Error)> hook) {
  on_error_ = std::move(hook);
  return *this;
}
SubscriptionClient& SubscriptionClient::OnConnected(std::function<void()> hook) {
  on_connected_ = std::move(hook);
  return *this;
}
SubscriptionClient& SubscriptionClient::OnDisconnected(std::function<void()> hook) {
  on_disconnected_ = std::move(hook);
  return *this;
}

libs::context::ContextPtr SubscriptionClient::GetContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

// ---- public calls -------------------------------------------------------

Expected<std::string> SubscriptionClient::SubscribeRaw(std::string query, std::optional<JsonValue> variables,
                                                       Handler handler) {
  auto sub = std::make_shared<Sub>();
  sub->query = std::move(query);
  sub->variables = std::move(variables);
  sub->handler = std::move(handler);
  std::string id = libs::uuid::NewRandom().String();
  std::unique_lock lk(mu_);
  // In this branch the subscription only goes into the map and the id is returned at once, so a
  // later failure to start it is not reported to this caller. `StartPending` picks it up.
  if (!loop_active_ || !serving_) {
    // Not connected: the owner starts it once connected.
    subs_[id] = std::move(sub);
    return id;
  }
  auto w = std::make_shared<Waiter>();
  Event ev;
  ev.kind = Event::kSubscribe;
  ev.id = id;
  ev.sub = std::move(sub);
  ev.waiter = w;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  // The owner resolves this waiter, either in `WaitLoop` or, if `Run` ends first, in
  // `FinishPendingLocally`. The call must therefore not be made on the owner's own thread while it
  // is serving.
  cv_.wait(lk, [&] { return w->done; });
  if (w->err) return Unexpected(w->err);
  return id;
}

Expected<std::string> SubscriptionClient::DoTyped(const Value& record, const Variables* variables,
                                                  Handler handler, const std::vector<const Option*>& options) {
  auto query = ConstructSubscription(record, variables, options);
  if (!query) return query;
  std::optional<JsonValue> values;
  // A null pointer and an empty set are treated alike: both leave `values` unset instead of
  // passing on an empty object.
  if (variables && !variables->empty()) {
    auto json = VariablesJson(*variables);
    if (!json) return Unexpected(json.error());
    values = std::move(*json);
  }
  return SubscribeRaw(std::move(*query), std::move(values), std::move(handler));
}

Expected<std::string> SubscriptionClient::Subscribe(const Value& record, const Variables* variables, Handler handler,
                                                    const std::vector<const Option*>& options) {
  return DoTyped(record, variables, std::move(handler), options);
}

Expected<std::string> SubscriptionClient::NamedSubscribe(std::string name, const Value& record,
                                                         const Variables* variables, Handler handler,
                                                         const std::vector<const Option*>& options) {
  // Options travel as raw pointers, so this local has to stay alive until `DoTyped` returns. The
  // name is appended last, to a copy that leaves the caller's list as it was.
  OperationNameOption named(std::move(name));
  std::vector<const Option*> all = options;
  all.push_back(&named);
  return DoTyped(record, variables, std::move(handler), all);
}

Expected<std::string> SubscriptionClient::Exec(std::string query, std::optional<JsonValue> variables,
                                               Handler handler) {
  return SubscribeRaw(std::move(query), std::move(variables), std::move(handler));
}

Error SubscriptionClient::Unsubscribe(const std::string& id) {
  std::unique_lock lk(mu_);
  if (!loop_active_ || !serving_) {
    auto it = subs_.find(id);
    if (it == subs_.end()) return libs::pkgerrors::Errorf("subscription id {} doesn't not exist", id);
    subs_.erase(it);
    // Removing the last subscription closes the whole client, just as it does on the owner's side.
    // The lock is released first because `Close` takes `mu_` itself and the log hook is foreign
    // code.
    if (!subs_.empty() || closed_) return {};
    lk.unlock();
    if (log_) log_(kNoRunningSubscriptionText, "client");
    return Close();
  }
  auto w = std::make_shared<Waiter>();
  Event ev;
  ev.kind = Event::kUnsubscribe;
  ev.id = id;
  ev.waiter = w;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  cv_.wait(lk, [&] { return w->done; });
  return w->err;
}

Error SubscriptionClient::Reset() {
  std::unique_lock lk(mu_);
  // Without a connection in service there is nothing to reset, and that counts as success.
  // Otherwise the call returns only after the next connection has started the kept subscriptions,
  // or with the give-up error once the retry time has run out.
  if (closed_ || is_running_.load() == 0 || !loop_active_ || !serving_) return {};
  auto w = std::make_shared<Waiter>();
  Event ev;
  ev.kind = Event::kReset;
  ev.waiter = w;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  cv_.wait(lk, [&] { return w->done; });
  return w->err;
}

Error SubscriptionClient::Close() {
  std::unique_lock lk(mu_);
  if (closed_) {
    // Already closed or closing: wait (bounded) for the owner to finish.
    cv_.wait_for(lk, kCloseGrace + kCloseCut, [&] { return !loop_active_; });
    return {};
  }
  closed_ = true;
  is_running_.store(0);
  if (!loop_active_) {
    CloseLocally();
    lk.unlock();
    pool_->Stop();
    return {};
  }
  // `closed_` is already set, so when the cancelled dial fails, `ConnectSequence` leaves its retry
  // loop and `Serve` goes on to `CloseOnLoop`. The local copy of the pointer keeps the connection
  // alive while `mu_` is released around `Cancel`.
  if (!serving_ && conn_) {
    // Dialling or starting: cut it short, the owner then closes.
    auto conn = conn_;
    lk.unlock();
    conn->Cancel();
    lk.lock();
  }
  auto w = std::make_shared<Waiter>();
  Event ev;
  ev.kind = Event::kClose;
  ev.waiter = w;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  // The two waits bound this part of the call: 1500 ms for the orderly close plus 400 ms after the
  // cut, 1900 ms in total. If the owner has not answered even then, `err` is still empty and the
  // close reports success.
  if (!cv_.wait_for(lk, kCloseGrace, [&] { return w->done; })) {
    // The peer does not take the orderly close: cut the connection.
    auto conn = conn_;
    lk.unlock();
    if (conn) conn->Cancel();
    lk.lock();
    cv_.wait_for(lk, kCloseCut, [&] { return w->done; });
  }
  Error err = w->err;
  lk.unlock();
  // Called without `mu_`, since `Stop` joins handler threads and a handler that failed needs that
  // mutex to finish its task.
  pool_->Stop();
  return err;
}

void SubscriptionClient::CloseLocally() {
  // mu_ held; nothing is connected.
  subs_.clear();
  ctx_->Cancel();
}

// ---- the owner ----------------------------------------------------------

Error SubscriptionClient::Run() {
  {
    std::lock_guard lk(mu_);
    // A second `Run` beside an active one, or a `Run` after `Close`, returns at once without an
    // error.
    if (closed_ || loop_active_) return {};
    loop_active_ = true;
  }
  Error result;
  try {
    result = Serve();
  } catch (const std::exception& e) {
    result = libs::pkgerrors::Errorf("subscription client: {}", e.what());
  } catch (...) {
    result = libs::pkgerrors::New("subscription client: unknown exception");
  }
  {
    std::lock_guard lk(mu_);
    // Clearing the flags and settling the queue happen under one hold of `mu_`. A public call thus
    // either queued its event before this point and gets resolved here, or sees the cleared flags
    // and works on `subs_` directly.
    loop_active_ = false;
    serving_ = false;
    is_running_.store(0);
    FinishPendingLocally();
  }
  // Handler threads are joined by `Close` or the destructor, never here: a
  // handler may be waiting for the thread that runs `Run`.
  cv_.notify_all();
  return result;
}

void SubscriptionClient::FinishPendingLocally() {
  // mu_ held: the owner is gone; what it did not take is done here.
  std::vector<std::shared_ptr<Waiter>> resolved;
  for (Event& ev : events_) {
    if (!ev.waiter) continue;
    // A queued subscribe still succeeds: it is stored unstarted for a later `Run`. An unsubscribe
    // reports an unknown id as usual, and a close clears the map. Resets and handler failures are
    // merely released, without an error.
    switch (ev.kind) {
      case Event::kSubscribe:
        subs_[ev.id] = ev.sub;
        break;
      case Event::kUnsubscribe:
        if (subs_.erase(ev.id) == 0) {
          ev.waiter->err = libs::pkgerrors::Errorf("subscription id {} doesn't not exist", ev.id);
        }
        break;
      case Event::kClose:
        CloseLocally();
        break;
      default:
        break;
    }
    ev.waiter->done = true;
  }
  events_.clear();
  for (auto& w : reset_waiters_) w->done = true;
  reset_waiters_.clear();
}

Error SubscriptionClient::Serve() {
  // Each round is one connection: connect, start what is pending, launch the reader, then serve
  // events. `WaitLoop` returns true to ask for another round and false to end `Run` with `result`.
  for (;;) {
    Error err = ConnectSequence();
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    // Tested before `err`, because a close during dialling also makes `ConnectSequence` fail, and
    // that must end as an orderly close and not as a retry timeout.
    if (closed) return CloseOnLoop();
    if (err) {
      if (on_disconnected_) on_disconnected_();
      Error gave_up = libs::pkgerrors::New(std::string(kRetryTimeoutText));
      {
        std::lock_guard lk(mu_);
        for (auto& w : reset_waiters_) {
          w->err = gave_up;
          w->done = true;
        }
        reset_waiters_.clear();
      }
      cv_.notify_all();
      return gave_up;
    }
    if (!StartPending()) {
      // A "start" that cannot be written means a lost connection: the
      // subscriptions are kept and started on the next one.
      Teardown(false);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      for (auto& w : reset_waiters_) w->done = true;
      reset_waiters_.clear();
      // The reader starts only after `StartPending` has set `is_running_` to 1, since `ReaderMain`
      // returns at once on any other value. It gets its own connection pointer and the current
      // generation, both taken under the lock.
      reader_ = libs::threads::RunParked([this, conn = conn_, gen = generation_] { ReaderMain(conn, gen); });
    }
    cv_.notify_all();
    Error result;
    if (!WaitLoop(&result)) return result;
  }
}

Error SubscriptionClient::ConnectSequence() {
  const auto start = Clock::now();
  {
    std::lock_guard lk(mu_);
    // `Teardown` cancels the context of the connection it drops, so every connect sequence begins
    // with a fresh one.
    ctx_ = libs::context::WithCancel(libs::context::Background());
  }
  const std::string url = WebsocketURL(url_);
  std::string init = OperationMessage{"", std::string(kConnectionInit), ""}.String();
  if (connection_params_) {
    auto params = libs::base::MarshalJson(JsonValue(*connection_params_));
    OperationMessage m{"", std::string(kConnectionInit), params ? *params : std::string()};
    init = m.String();
  }
  for (;;) {
    {
      // Attempts stay a retry interval apart, also when a server accepts
      // and then drops every connection.
      std::unique_lock lk(mu_);
      if (last_dial_) {
        // `last_dial_` outlives a single sequence, so a connection accepted at 0 ms and dropped at
        // 200 ms is dialled again at 1000 ms. Closing ends the wait early through the predicate.
        cv_.wait_until(lk, *last_dial_ + kRetryInterval, [&] { return closed_; });
      }
      if (closed_) return libs::context::Canceled();
      last_dial_ = Clock::now();
    }
    // A factory given to `WithWebSocket` wins over the one in the websocket options, and the
    // default connection is used when neither is set. Each attempt gets a new connection object.
    const ConnFactory factory = create_conn_                      ? create_conn_
                                : websocket_options_.http_client ? websocket_options_.http_client
                                                                 : ConnFactory(NewWebsocketConn);
    auto conn = factory(ConnOptions{timeout_});
    {
      std::lock_guard lk(mu_);
      if (closed_) return libs::context::Canceled();
      // Published before `Dial`, so that `Close` can find and cancel a dial in progress. Testing
      // `closed_` under the same lock leaves no gap: either the close is seen here, or `Close`
      // sees this connection.
      conn_ = conn;
    }
    Error err = conn->Dial(url);
    if (!err) {
      conn->SetReadLimit(read_limit_);
      err = conn->WriteJSON(init);
    }
    if (!err) {
      std::lock_guard lk(mu_);
      // Set once the init frame is written, without waiting for the server's acknowledgement.
      // `Teardown` and `CloseOnLoop` send their parting frames only when this flag is set.
      connected_ = true;
      return {};
    }
    // A connection whose dial or init failed is not used again.
    conn->Cancel();
    {
      std::lock_guard lk(mu_);
      conn_.reset();
    }
    // The time is tested after a failed attempt and counts from the start of this sequence. With
    // 2500 ms and a server that refuses at once, attempts run at 0, 1, 2 and 3 s, and the fourth
    // gives up; with 0 the first failure is final.
    if (Clock::now() - start >= retry_timeout_) return err;
    if (log_) log_(fmt::format("{}. retry in second...", err.Text()), "client");
  }
}

Error SubscriptionClient::StartOne(const std::string& id, Sub& sub) {
  if (sub.started) return {};
  OperationMessage m{id, std::string(kStart), StartPayload(sub.query, sub.variables ? &*sub.variables : nullptr)};
  std::shared_ptr<WebsocketConn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (!conn) return libs::pkgerrors::New("subscription client is not connected");
  if (Error err = conn->WriteJSON(m.String())) return err;
  // Set only after a successful write, so a subscription whose start failed stays pending for the
  // next connection. The test at the top keeps it from being started twice on the same one.
  sub.started = true;
  return {};
}

bool SubscriptionClient::StartPending() {
  for (;;) {
    std::vector<std::pair<std::string, std::shared_ptr<Sub>>> pending;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, sub] : subs_) {
        if (!sub->started) pending.emplace_back(id, sub);
      }
      // Finding nothing pending and turning `serving_` on happen under one lock. A subscription
      // that `SubscribeRaw` stores directly while the starts are being written is thus caught by
      // another pass, and later ones go through the queue.
      if (pending.empty()) {
        serving_ = true;
        is_running_.store(1);
        return true;
      }
    }
    for (auto& [id, sub] : pending) {
      if (StartOne(id, *sub)) return false;
    }
  }
}

void SubscriptionClient::Teardown(bool send_stops) {
  std::shared_ptr<WebsocketConn> conn;
  std::vector<std::pair<std::string, std::shared_ptr<Sub>>> subs;
  bool connected;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    connected = connected_;
    serving_ = false;
    is_running_.store(0);
    for (auto& [id, sub] : subs_) subs.emplace_back(id, sub);
  }
  // The parting frames and the close are courtesy: the connection is
  // dropped whatever they give.
  if (conn && connected) {
    for (auto& [id, sub] : subs) {
      if (send_stops && sub->started) {
        (void)conn->WriteJSON(OperationMessage{id, std::string(kStop), ""}.String());
      }
    }
    (void)conn->WriteJSON(OperationMessage{"", std::string(kConnectionTerminate), ""}.String());
    (void)conn->Close();
  }
  // The subscriptions stay in `subs_`; clearing the flag makes `StartPending` send them again,
  // under their old ids, on the next connection.
  for (auto& [id, sub] : subs) sub->started = false;
  if (conn) conn->Cancel();
  {
    std::lock_guard lk(mu_);
    conn_.reset();
    connected_ = false;
    // The generation moves on before the reader is joined. A reader stuck on a full handler queue
    // sees the change through its `abandon` check and leaves, where `JoinReader` would otherwise
    // wait for room.
    ++generation_;
    ctx_->Cancel();
  }
  cv_.notify_all();
  JoinReader();
}

Error SubscriptionClient::CloseOnLoop() {
  // The close frames are sent once per client. A later call returns without an error and without
  // touching the connection.
  if (close_done_) return {};
  close_done_ = true;
  std::vector<std::pair<std::string, std::shared_ptr<Sub>>> subs;
  std::shared_ptr<WebsocketConn> conn;
  bool connected;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    is_running_.store(0);
    serving_ = false;
    for (auto& [id, sub] : subs_) subs.emplace_back(id, sub);
    subs_.clear();
    conn = conn_;
    connected = connected_;
  }
  // Every step runs whatever the one before gave; the first failure is
  // returned.
  Error first;
  if (conn && connected) {
    for (auto& [id, sub] : subs) {
      Error e = conn->WriteJSON(OperationMessage{id, std::string(kStop), ""}.String());
      if (e && !first) first = e;
    }
    // Unlike the errors of the stop frames and of the close itself, a failure to write this frame
    // is not returned.
    Error e = conn->WriteJSON(OperationMessage{"", std::string(kConnectionTerminate), ""}.String());
    (void)e;
    Error c = conn->Close();
    if (c && !first) first = c;
  }
  if (conn) conn->Cancel();
  {
    std::lock_guard lk(mu_);
    conn_.reset();
    connected_ = false;
    ++generation_;
    ctx_->Cancel();
  }
  cv_.notify_all();
  JoinReader();
  if (connected && on_disconnected_) on_disconnected_();
  return first;
}

// Serves both a caller's unsubscribe and a "complete" from the server, so a completed subscription
// is answered with a stop frame and forgotten. `closed` tells `WaitLoop` that the last one is gone
// and `Run` has to end.
Error SubscriptionClient::UnsubscribeOnLoop(const std::string& id, bool* closed) {
  *closed = false;
  bool none_left;
  bool connected;
  std::shared_ptr<WebsocketConn> conn;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return libs::pkgerrors::Errorf("subscription id {} doesn't not exist", id);
    subs_.erase(it);
    none_left = subs_.empty();
    connected = connected_;
    conn = conn_;
  }
  Error err;
  if (connected && conn) err = conn->WriteJSON(OperationMessage{id, std::string(kStop), ""}.String());
  if (none_left) {
    if (log_) log_(kNoRunningSubscriptionText, "client");
    // The unsubscribe is done; how the connection it leaves unused closes
    // is no failure of it.
    (void)CloseOnLoop();
    *closed = true;
  }
  return err;
}

bool SubscriptionClient::WaitLoop(Error* result) {
  for (;;) {
    Event ev;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !events_.empty(); });
      // The event is moved out and handled without `mu_`, so other threads can queue more while
      // the owner writes frames or runs hooks. Events are taken strictly in queue order.
      ev = std::move(events_.front());
      events_.pop_front();
    }
    auto resolve = [&](Error err) {
      if (!ev.waiter) return;
      {
        std::lock_guard lk(mu_);
        ev.waiter->err = std::move(err);
        ev.waiter->done = true;
      }
      cv_.notify_all();
    };
    switch (ev.kind) {
      case Event::kSubscribe: {
        Error err;
        if (is_running_.load() == 1) err = StartOne(ev.id, *ev.sub);
        // Stored only if the start was written. On failure the caller gets the error and the
        // subscription is not retried on a later connection.
        if (!err) {
          std::lock_guard lk(mu_);
          subs_[ev.id] = ev.sub;
        }
        resolve(err);
        break;
      }
      case Event::kUnsubscribe:
      case Event::kComplete: {
        bool closed = false;
        Error err = UnsubscribeOnLoop(ev.id, &closed);
        resolve(err);
        if (closed) {
          *result = {};
          return false;
        }
        break;
      }
      case Event::kReset: {
        Teardown(true);
        std::lock_guard lk(mu_);
        // The waiter is not resolved here: `Serve` does that after the next connection has started
        // its subscriptions, or with an error if connecting is given up.
        reset_waiters_.push_back(ev.waiter);
        return true;
      }
      case Event::kClose:
        resolve(CloseOnLoop());
        *result = {};
        return false;
      case Event::kReaderEnd: {
        uint64_t gen;
        {
          std::lock_guard lk(mu_);
          gen = generation_;
        }
        // The end of a reader whose connection was already torn down is ignored. Without this
        // test, a report from generation 3 taken after the move to 4 would tear down the new
        // connection.
        if (ev.generation != gen) break;
        if (ev.end == ReaderEnd::kReset) {
          Teardown(true);
          return true;
        }
        // Idle (closed with 1000) or stopped by the error hook: no reader,
        // no reconnection.
        JoinReader();
        break;
      }
      case Event::kHandlerFailure: {
        // Releases the handler thread before the hook runs. The hook receives the client and may
        // close it, and `Close` joins the handler threads.
        resolve({});
        if (ev.err.Text() == kSubscriptionStoppedText) {
          Teardown(true);
          *result = {};
          return false;
        }
        // A failure with the stop text has already ended `Run` without an error above. Any other
        // goes to the hook, whose error, if it returns one, becomes the result of `Run`; without a
        // hook the failure is dropped.
        if (on_error_) {
          if (Error e = on_error_(*this, ev.err)) {
            Teardown(true);
            *result = e;
            return false;
          }
        }
        break;
      }
    }
  }
}

// ---- the reader ---------------------------------------------------------

void SubscriptionClient::JoinReader() {
  if (!reader_) return;
  // Must be called without `mu_`, which the reader takes before each read and whenever it posts an
  // event.
  reader_->Wait();
  reader_.reset();
}

void SubscriptionClient::Post(Event event) {
  {
    std::lock_guard lk(mu_);
    // The reader queues its events and does not wait for them to be handled; otherwise it could
    // block on an owner that is itself waiting in `JoinReader`.
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void SubscriptionClient::LogFrame(std::string_view type, const std::string& text) {
  if (!log_) return;
  // Types outside the protocol are filtered under the one name "unknown", so listing that name in
  // `WithoutLogTypes` silences them all.
  std::string_view t = KnownType(type) ? type : std::string_view("unknown");
  if (std::find(disabled_log_types_.begin(), disabled_log_types_.end(), t) != disabled_log_types_.end()) return;
  log_(text, "server");
}

void SubscriptionClient::ReaderMain(std::shared_ptr<WebsocketConn> conn, uint64_t generation) {
  auto end = [&](ReaderEnd how) {
    Event ev;
    ev.kind = Event::kReaderEnd;
    ev.generation = generation;
    ev.end = how;
    Post(std::move(ev));
  };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (generation != generation_ || closed_ || is_running_.load() != 1) return;
    }
    auto text = conn->ReadJSON();
    if (!text) {
      const Error& err = text.error();
      const auto* rf = err.As<ReadFailure>();
      const auto kind = rf ? rf->kind() : ReadFailure::Kind::kOther;
      // A stream that ended or broke leads straight to a reconnect without going through the error
      // hook. The search for "EOF" in the text covers errors that do not carry one of these kinds.
      if (kind == ReadFailure::Kind::kEndOfStream || kind == ReadFailure::Kind::kBroken ||
          err.Text().find("EOF") != std::string::npos) {
        end(ReaderEnd::kReset);
        return;
      }
      if (kind == ReadFailure::Kind::kCloseFrame) {
        // Code 1000 leaves the client idle: the reader ends, the owner goes on waiting for events
        // and nothing is redialled. Any other code, such as 1011, is logged and leads to a
        // reconnect.
        if (rf->code() == 1000) {
          end(ReaderEnd::kIdle);
          return;
        }
        if (log_) log_(fmt::format("{}. Retry connecting...", err.Text()), "client");
        end(ReaderEnd::kReset);
        return;
      }
      // For the remaining failures the hook decides: an error from it stops the reader without a
      // reconnect, while an empty one, or no hook at all, lets reading go on with the next frame.
      if (on_error_ && on_error_(*this, err)) {
        end(ReaderEnd::kStopped);
        return;
      }
      continue;
    }
    auto m = DecodeMessage(*text);
    if (!m) {
      if (on_error_ && on_error_(*this, m.error())) {
        end(ReaderEnd::kStopped);
        return;
      }
      continue;
    }
    LogFrame(m->type, *text);
    if (m->type == kData || m->type == kErrorType) {
      Deliver(*m, generation);
    } else if (m->type == kComplete) {
      // Stopped by the owner; the result is not waited for.
      Event ev;
      ev.kind = Event::kComplete;
      ev.id = m->id;
      Post(std::move(ev));
    } else if (m->type == kConnectionAck) {
      if (on_connected_) on_connected_();
    }
  }
}

void SubscriptionClient::Deliver(const OperationMessage& m, uint64_t generation) {
  auto id = libs::uuid::Parse(m.id);
  if (!id) return;
  std::shared_ptr<Sub> sub;
  {
    std::lock_guard lk(mu_);
    // Parsing and printing the id again gives it the same form as the map's keys. Payloads with a
    // malformed id, or for a subscription that is already gone, are dropped silently.
    auto it = subs_.find(id->String());
    if (it == subs_.end()) return;
    sub = it->second;
  }
  Delivery d = DecodePayload(m.type, m.payload);
  pool_->Push(
      [this, sub, d = std::move(d)]() mutable {
        // A delivery read before the client closed itself (say after a
        // "complete" of its last subscription) still runs; `Close` drops
        // the queue, so none starts after it returned.
        Error failure = sub->handler(std::move(d.data), std::move(d.failure));
        if (!failure) return;
        // Handed to the owner, which waits for it; dropped once `Run` ended.
        std::unique_lock lk(mu_);
        if (!loop_active_ || closed_) return;
        auto w = std::make_shared<Waiter>();
        Event ev;
        ev.kind = Event::kHandlerFailure;
        ev.err = failure;
        ev.waiter = w;
        events_.push_back(std::move(ev));
        cv_.notify_all();
        // The end of `Run` also ends this wait, so the handler thread does not depend on the owner
        // still taking events.
        cv_.wait(lk, [&] { return w->done || !loop_active_; });
      },
      [this, generation] {
        std::lock_guard lk(mu_);
        return generation != generation_ || closed_;
      });
}

}  // namespace quorb::gattrel::subscription
