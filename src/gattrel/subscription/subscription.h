// The subscription client: keeps GraphQL subscriptions open to one server
// over a websocket, speaking the "graphql-ws" message protocol.
//
// The client connects, sends "connection_init" with its connection
// parameters, then "start" for each stored subscription (without waiting
// for the acknowledgement), and delivers each "data" or "error" frame to
// its subscription's handler. After a lost connection it connects again,
// once a second for at most the retry time-out, and starts the same
// subscriptions under their old ids; once a sequence gives up, the client
// stays disconnected for good. A close frame with the code 1000 leaves it
// idle (no reconnection).
//
// Design: `Run` is the one owner of the connection. It dials, writes every
// frame and tears connections down; `SubscribeRaw`, `Unsubscribe`, `Reset`
// and `Close` hand it their work and wait for the result. Each connection
// has one reader thread, which reads frames and hands deliveries to a
// small pool of handler threads (concurrent, in no order, with a bounded
// queue: the reader waits while the queue is full). No lock is held while a
// handler or hook runs; handlers may call `Unsubscribe`, `Reset` and
// `Close`.
//
// `Close` is idempotent and returns within about two seconds even against a
// peer that stopped reading; after it no handler starts, no frame is
// written and no dial is made, and every thread of the client ends (a
// handler thread that called `Close` itself ends when its handler returns).
//
// Thread safety: every public member may be called from any thread once
// the client is set up; the setters are for set-up, before `Run`.
#ifndef QUORB_GATTREL_SUBSCRIPTION_SUBSCRIPTION_H_
#define QUORB_GATTREL_SUBSCRIPTION_SUBSCRIPTION_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gattrel/subscription/construct.h"
#include "gattrel/subscription/message.h"
#include "gattrel/subscription/websocket_conn.h"
#include "libs/base/json_value.h"
#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"
#include "libs/threads/threads.h"

namespace quorb::gattrel::subscription {

// Texts of the client's failures and log hook messages.
inline constexpr std::string_view kRetryTimeoutText = "retry timeout. exiting...";
inline constexpr std::string_view kSubscriptionStoppedText = "subscription stopped";
inline constexpr std::string_view kNoRunningSubscriptionText = "no running subscription. exiting...";

// A handler gets the raw "data" bytes (none when missing, null or empty) or
// a failure, and returns a failure or none.
using Handler = std::function<Error(std::optional<std::string> data, Error failure)>;
// The log hook: (message, source).
using LogHook = std::function<void(std::string_view message, std::string_view source)>;

class HandlerPool;

// How the default connection is made: `http_client` makes the connection
// the client dials through (none: the built-in websocket connection). A
// factory set with `WithWebSocket` takes precedence.
struct WebsocketOptions {
  ConnFactory http_client = {};
};

class SubscriptionClient {
 public:
  explicit SubscriptionClient(std::string url);
  ~SubscriptionClient();
  SubscriptionClient(const SubscriptionClient&) = delete;
  SubscriptionClient& operator=(const SubscriptionClient&) = delete;

  // Set-up.
  SubscriptionClient& WithWebSocket(ConnFactory factory);
  SubscriptionClient& WithWebSocketOptions(WebsocketOptions options);
  SubscriptionClient& WithConnectionParams(libs::base::JsonValue::Object params);
  SubscriptionClient& WithTimeout(Duration timeout);
  SubscriptionClient& WithRetryTimeout(Duration timeout);
  SubscriptionClient& WithLog(LogHook hook);
  SubscriptionClient& WithoutLogTypes(std::vector<std::string> types);
  SubscriptionClient& WithReadLimit(int64_t bytes);
  SubscriptionClient& OnError(std::function<Error(SubscriptionClient&, Error)> hook);
  SubscriptionClient& OnConnected(std::function<void()> hook);
  SubscriptionClient& OnDisconnected(std::function<void()> hook);

  const std::string& GetURL() const { return url_; }
  Duration GetTimeout() const { return timeout_; }
  // The context of the current connection sequence.
  libs::context::ContextPtr GetContext() const;

  // Connects, starts the stored subscriptions and serves the connection
  // until the client is closed, the server closes with 1000 and the client
  // is closed, or the error hook ends it. Fails with "retry timeout.
  // exiting..." when a connection sequence gives up.
  Error Run();

  // Adds a subscription; returns its id (a random UUID, 36 characters).
  Expected<std::string> SubscribeRaw(std::string query, std::optional<libs::base::JsonValue> variables,
                                     Handler handler);
  // Adds a subscription whose document is built from a typed record: its
  // selection from `record`, its variable declarations from `variables`
  // (whose values are sent with it), its name and directives from
  // `options`. A document or variable that cannot be built fails before
  // anything is stored.
  Expected<std::string> Subscribe(const Value& record, const Variables* variables, Handler handler,
                                  const std::vector<const Option*>& options = {});
  // The same with `name` as the operation name (it replaces a name given
  // in `options`).
  Expected<std::string> NamedSubscribe(std::string name, const Value& record, const Variables* variables,
                                       Handler handler, const std::vector<const Option*>& options = {});
  Expected<std::string> Exec(std::string query, std::optional<libs::base::JsonValue> variables, Handler handler);
  // Stops one subscription: "subscription id %s doesn't not exist" when
  // there is none under `id`. Closes the client when none remains.
  Error Unsubscribe(const std::string& id);
  // Tears the connection down and connects anew; returns once connected or
  // given up.
  Error Reset();
  // Stops everything for good.
  Error Close();

  // 1 while connected and serving.
  int64_t IsRunning() const { return is_running_.load(); }

 private:
  struct Sub;
  struct Waiter;
  struct Event;
  enum class ReaderEnd { kReset, kIdle, kStopped };

  // The loop's parts (run on the `Run` thread).
  Expected<std::string> DoTyped(const Value& record, const Variables* variables, Handler handler,
                                const std::vector<const Option*>& options);
  Error Serve();
  Error ConnectSequence();
  bool StartPending();
  Error StartOne(const std::string& id, Sub& sub);
  // Waits for events while connected; true to connect again, false to end
  // `Run` with `*result`.
  bool WaitLoop(Error* result);
  void Teardown(bool send_stops);
  Error CloseOnLoop();
  Error UnsubscribeOnLoop(const std::string& id, bool* closed);
  void ReaderMain(std::shared_ptr<WebsocketConn> conn, uint64_t generation);
  // Waits until the reader (if any) ended.
  void JoinReader();
  void Deliver(const OperationMessage& m, uint64_t generation);
  void Post(Event event);
  Error PostAndWait(Event event, std::string* id, std::optional<std::chrono::milliseconds> bound);
  void LogFrame(std::string_view type, const std::string& text);
  void FinishPendingLocally();
  void CloseLocally();

  // Settings.
  std::string url_;
  std::optional<libs::base::JsonValue::Object> connection_params_;
  Duration timeout_ = std::chrono::seconds(60);
  Duration retry_timeout_ = std::chrono::seconds(60);
  int64_t read_limit_ = 10485760;
  LogHook log_;
  std::vector<std::string> disabled_log_types_;
  ConnFactory create_conn_;
  WebsocketOptions websocket_options_;
  std::function<Error(SubscriptionClient&, Error)> on_error_;
  std::function<void()> on_connected_;
  std::function<void()> on_disconnected_;

  // State, under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Sub>> subs_;
  std::deque<Event> events_;
  std::shared_ptr<WebsocketConn> conn_;
  libs::context::ContextPtr ctx_;
  uint64_t generation_ = 0;
  bool connected_ = false;  // conn_ is open (init written)
  bool loop_active_ = false;
  bool closed_ = false;
  bool serving_ = false;  // the loop waits for events (not dialling)
  std::atomic<int64_t> is_running_{0};
  std::shared_ptr<libs::threads::Running> reader_;  // on a parked thread
  std::vector<std::shared_ptr<Waiter>> reset_waiters_;
  std::optional<std::chrono::steady_clock::time_point> last_dial_;
  bool close_done_ = false;  // owner only
  std::shared_ptr<HandlerPool> pool_;
};

}  // namespace quorb::gattrel::subscription

#endif  // QUORB_GATTREL_SUBSCRIPTION_SUBSCRIPTION_H_
