// The default websocket connection: Boost.Beast over Asio, OpenSSL for wss.
//
// Each connection runs its own I/O context on one parked thread (which
// serves later connections once this one is gone); every operation is
// started there, so a read, a write, `Close` and `Cancel` from different
// threads never touch the stream at once. The calling thread waits for the
// operation's completion. Each dial, read and write has its own deadline
// timer; when it fires, the socket is closed and the connection is broken.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <charconv>
#include <future>
#include <thread>
#include <array>
#include <memory>
#include <type_traits>

#include "gattrel/subscription/websocket_conn.h"
#include "libs/threads/threads.h"

namespace quorb::gattrel::subscription {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A move-only completion handler of one signature. Wrapping every
// handler in it lets the transports below be compiled once, whatever
// operation of Beast's waits on them.
template <class... Args>
class AnyHandler {
 public:
  template <class F>
  explicit AnyHandler(F&& f) : f_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

  void operator()(Args... args) {
    auto f = std::move(f_);  // the handler may start the next operation
    f->Call(args...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(Args... args) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F&& f) : f(std::move(f)) {}
    void Call(Args... args) override { std::move(f)(args...); }
    F f;
  };
  std::unique_ptr<Base> f_;
};

using IoHandler = AnyHandler<error_code, size_t>;
using DoneHandler = AnyHandler<error_code>;

// Up to kMaxBuffers buffers of a write; a write may take fewer bytes than
// offered, so the rest are left for the next.
constexpr size_t kMaxBuffers = 8;
struct ConstBuffers {
  std::array<asio::const_buffer, kMaxBuffers> b;
  size_t n = 0;
  const asio::const_buffer* begin() const { return b.data(); }
  const asio::const_buffer* end() const { return b.data() + n; }
};

using TlsLayer = beast::ssl_stream<tcp::socket>;

// What the websocket runs over: TCP, or TLS over TCP. Only the moving of
// bytes and the teardown go through this interface, so Beast's websocket
// operations are compiled for one stream type rather than one per transport.
// Both sit on a plain socket: every operation's deadline is the
// connection's own timer (`Await`), so a timed stream would only add a layer
// of operations to compile.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual tcp::socket& Tcp() = 0;
  virtual TlsLayer* Tls() = 0;  // nullptr for plain TCP
  virtual void ReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void WriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;
  virtual void Teardown(beast::role_type role, DoneHandler handler) = 0;
};

template <class Stream>
class TransportOf final : public Transport {
 public:
  template <class... A>
  explicit TransportOf(A&&... args) : stream_(std::forward<A>(args)...) {}
  tcp::socket& Tcp() override { return beast::get_lowest_layer(stream_); }
  TlsLayer* Tls() override {
    if constexpr (std::is_same_v<Stream, TlsLayer>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }
  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void Teardown(beast::role_type role, DoneHandler handler) override {
    using websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

 private:
  Stream stream_;
};

// The one stream type the websocket is compiled for.
class AnyStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit AnyStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  executor_type get_executor() { return transport_->Tcp().get_executor(); }
  Transport& transport() { return *transport_; }

  template <class MutableBuffers, class Handler>
  BOOST_ASIO_INITFN_RESULT_TYPE(Handler, void(error_code, size_t))
  async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto h, const MutableBuffers& bufs) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            first = *it;
            if (first.size() != 0) break;
          }
          transport_->ReadSome(first, IoHandler(std::move(h)));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class Handler>
  BOOST_ASIO_INITFN_RESULT_TYPE(Handler, void(error_code, size_t))
  async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto h, const ConstBufferSequence& bufs) {
          ConstBuffers out;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            if (out.n == kMaxBuffers) break;
            if (asio::const_buffer b = *it; b.size() != 0) out.b[out.n++] = b;
          }
          transport_->WriteSome(out, IoHandler(std::move(h)));
        },
        handler, buffers);
  }

 private:
  std::unique_ptr<Transport> transport_;
};

// Beast's customisation points for the websocket's stream: the teardown
// after a close, and closing the socket when an operation must end.
template <class Handler>
void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.transport().Teardown(role, DoneHandler(std::forward<Handler>(handler)));
}

void beast_close_socket(AnyStream& stream) {
  error_code ignored;
  stream.transport().Tcp().close(ignored);
}

using WsStream = websocket::stream<AnyStream>;

// A message buffer that grew beyond this is released after the message.
constexpr size_t kKeepBuffer = 64 * 1024;

// Boost.Asio keeps its OpenSSL set-up alive through static references that
// are dropped while the process exits, when the last one tears OpenSSL down
// and frees the shared state; a connection that the client's thread makes
// after that would use freed memory. One reference that is never dropped
// keeps the set-up for the life of the process.
[[maybe_unused]] const auto* const kOpenSslForever = new ssl::detail::openssl_init<>();

struct ParsedURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Expected<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
  } else {
    return Unexpected(libs::pkgerrors::New("websocket: unsupported URL scheme"));
  }
  size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!out.target.empty() && out.target[0] == '?') out.target.insert(0, "/");
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected(libs::pkgerrors::New("websocket: malformed host"));
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Unexpected(libs::pkgerrors::New("websocket: URL without a host"));
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

class BeastConn final : public WebsocketConn {
 public:
  explicit BeastConn(const ConnOptions& options)
      : timeout_(options.timeout), work_(asio::make_work_guard(io_)), ssl_ctx_(ssl::context::tls_client) {
    io_running_ = libs::threads::RunParked([this] {
      while (!io_.stopped()) {
        try {
          io_.run();
        } catch (...) {
          // A handler's exception ends that handler only.
        }
      }
    });
  }

  ~BeastConn() override {
    Cancel();
    work_.reset();
    asio::post(io_, [this] { io_.stop(); });
    io_running_->Wait();
  }

  Error Dial(std::string_view url) override {
    auto parsed = ParseURL(url);
    if (!parsed) return parsed.error();
    return Await([this, u = *parsed](auto done) { StartDial(u, std::move(done)); });
  }

  Expected<std::string> ReadJSON() override {
    std::string out;
    Error err = Await([this, &out](auto done) {
      if (!Open()) return done(asio::error::operation_aborted);
      auto finish = [this, &out, done](error_code ec, size_t) {
        if (!ec) {
          out = beast::buffers_to_string(buffer_.data());
        } else if (ec == websocket::error::closed) {
          close_code_.store(ws_ ? static_cast<int>(ws_->reason().code) : 0);
          handshake_closed_ = true;
        }
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeepBuffer) buffer_ = beast::flat_buffer();
        done(ec);
      };
      ws_->async_read(buffer_, finish);
    }, /*reading=*/true);
    if (err) return Unexpected(err);
    return out;
  }

  Error WriteJSON(std::string_view text) override {
    return Await([this, text](auto done) {
      if (!Open()) return done(asio::error::operation_aborted);
      ws_->text(true);
      ws_->async_write(asio::buffer(text.data(), text.size()), [done](error_code ec, size_t) { done(ec); });
    });
  }

  void SetReadLimit(int64_t bytes) override {
    asio::post(io_, [this, bytes] {
      if (ws_) ws_->read_message_max(static_cast<size_t>(bytes));
      read_limit_ = bytes;
    });
  }

  Error Close() override {
    return Await([this](auto done) {
      // The peer's close frame was read and answered: the closing
      // handshake is done, whichever side started it.
      if (handshake_closed_ && !cancelled_.load()) return done(error_code());
      if (!Open()) return done(asio::error::operation_aborted);
      ws_->async_close(websocket::close_reason(websocket::close_code::normal, "close websocket"),
                       [done](error_code ec) { done(ec); });
    });
  }

  void Cancel() override {
    cancelled_.store(true);
    asio::post(io_, [this] { Shut(); });
  }

 private:
  using Done = std::function<void(error_code)>;

  bool Open() const {
    return !cancelled_.load() && ws_ && ws_->is_open();
  }

  // Closes the socket under the stream: every pending operation ends.
  void Shut() {
    resolver_.cancel();
    if (ws_) beast_close_socket(ws_->next_layer());
  }

  // Starts `op` on the I/O thread with a deadline and waits for it (one
  // waiting path for every operation, compiled once).
  Error Await(std::function<void(Done)> op, bool reading = false) {
    if (cancelled_.load()) return NewReadFailure(ReadFailure::Kind::kBroken, "websocket: connection cancelled");
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    auto timer = std::make_shared<asio::steady_timer>(io_);
    auto fired = std::make_shared<bool>(false);
    asio::post(io_, [this, op = std::move(op), promise, timer, fired]() mutable {
      auto finished = std::make_shared<bool>(false);
      timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
      timer->async_wait([this, finished, fired](error_code ec) {
        if (ec || *finished) return;
        *fired = true;
        Shut();
      });
      op(Done([promise, timer, finished](error_code ec) {
        if (*finished) return;
        *finished = true;
        timer->cancel();
        promise->set_value(ec);
      }));
    });
    error_code ec = future.get();
    if (!ec) return {};
    if (*fired) return NewReadFailure(ReadFailure::Kind::kBroken, "websocket: i/o timeout");
    return Classify(ec, reading);
  }

  Error Classify(error_code ec, bool reading) {
    if (ec == websocket::error::closed) {
      const int code = close_code_.load();
      return NewReadFailure(ReadFailure::Kind::kCloseFrame,
                            code == 0 ? std::string("websocket: close 1005 (no status)")
                                      : "websocket: close " + std::to_string(code),
                            code);
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      return NewReadFailure(ReadFailure::Kind::kEndOfStream, "websocket: unexpected EOF");
    }
    if (cancelled_.load()) return NewReadFailure(ReadFailure::Kind::kBroken, "websocket: connection cancelled");
    (void)reading;
    return NewReadFailure(ReadFailure::Kind::kBroken, "websocket: " + ec.message());
  }

  void StartDial(const ParsedURL& u, Done done) {
    if (cancelled_.load()) return done(asio::error::operation_aborted);
    if (u.tls) {
      error_code ec;
      ssl_ctx_.set_default_verify_paths(ec);
      ssl_ctx_.set_verify_mode(ssl::verify_peer);
      auto transport = std::make_unique<TransportOf<TlsLayer>>(io_, ssl_ctx_);
      TlsLayer* tls = transport->Tls();
      ws_ = std::make_unique<WsStream>(std::move(transport));
      tls->set_verify_callback(ssl::host_name_verification(u.host));
      if (!SSL_set_tlsext_host_name(tls->native_handle(), u.host.c_str())) {
        return done(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
    } else {
      ws_ = std::make_unique<WsStream>(std::make_unique<TransportOf<tcp::socket>>(io_));
    }
    auto on_resolved = [this, u, done](error_code ec, tcp::resolver::results_type results) {
      if (ec || cancelled_.load()) return done(ec ? ec : asio::error::operation_aborted);
      auto on_connected = [this, u, done](error_code ec2, const tcp::endpoint&) {
        if (ec2 || cancelled_.load()) return done(ec2 ? ec2 : asio::error::operation_aborted);
        Handshake(u, done);
      };
      asio::async_connect(ws_->next_layer().transport().Tcp(), results, on_connected);
    };
    // An address needs no look-up (nor the resolver's thread).
    error_code not_address;
    const auto address = asio::ip::make_address(u.host, not_address);
    unsigned port = 0;
    const auto [end, bad_port] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
    if (!not_address && bad_port == std::errc() && end == u.port.data() + u.port.size() && port <= 65535) {
      tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
      return on_resolved(error_code(), tcp::resolver::results_type::create(endpoint, u.host, u.port));
    }
    resolver_.async_resolve(u.host, u.port, on_resolved);
  }

  void Handshake(const ParsedURL& u, Done done) {
    auto upgrade = [this, u, done] {
      WsStream& ws = *ws_;
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        req.set(beast::http::field::sec_websocket_protocol, "graphql-ws");
      }));
      if (read_limit_ > 0) ws.read_message_max(static_cast<size_t>(read_limit_));
      std::string host = u.host;
      if (!((u.tls && u.port == "443") || (!u.tls && u.port == "80"))) host += ":" + u.port;
      ws.async_handshake(host, u.target, [done](error_code ec) { done(ec); });
    };
    if (TlsLayer* tls = ws_->next_layer().transport().Tls()) {
      tls->async_handshake(ssl::stream_base::client, [this, upgrade, done](error_code ec) {
        if (ec || cancelled_.load()) return done(ec ? ec : asio::error::operation_aborted);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  Duration timeout_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context ssl_ctx_;
  tcp::resolver resolver_{io_};
  std::unique_ptr<WsStream> ws_;
  beast::flat_buffer buffer_;
  int64_t read_limit_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<int> close_code_{0};
  // A read ended with the closing handshake done (I/O thread only).
  bool handshake_closed_ = false;
  std::shared_ptr<libs::threads::Running> io_running_;
};

}  // namespace

std::shared_ptr<WebsocketConn> NewWebsocketConn(const ConnOptions& options) {
  return std::make_shared<BeastConn>(options);
}

}  // namespace quorb::gattrel::subscription
