// The websocket connection the subscription client speaks through.
//
// The client's protocol logic sees only this interface, so that it can run
// over the default connection (Boost.Beast, with OpenSSL for wss) or over a
// fake one in tests. A connection carries text messages, one JSON frame per
// message.
//
// Failures of `ReadJSON` are `ReadFailure` errors, which tell the client
// what the failure means for the connection:
//   kEndOfStream  the peer ended the stream (EOF) without a close frame;
//   kBroken       the connection cannot be used any more (reset, read
//                 time-out, a message over the read limit, a protocol
//                 violation, a cancelled connection);
//   kCloseFrame   the peer sent a close frame (`code`, 0 when it had none);
//   kOther        the message could not be read but the connection stays.
//
// Thread safety: one thread may read while another writes; `Cancel` may be
// called from any thread at any time and ends every pending and later
// operation at once. `Dial` runs before any other call.
#ifndef QUORB_GATTREL_SUBSCRIPTION_WEBSOCKET_CONN_H_
#define QUORB_GATTREL_SUBSCRIPTION_WEBSOCKET_CONN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::gattrel::subscription {

using Duration = std::chrono::nanoseconds;

class ReadFailure final : public libs::pkgerrors::ErrorImpl {
 public:
  enum class Kind { kEndOfStream, kBroken, kCloseFrame, kOther };
  ReadFailure(Kind kind, std::string text, int code = 0) : kind_(kind), code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
  std::string text_;
};

// Makes a ReadFailure error.
inline Error NewReadFailure(ReadFailure::Kind kind, std::string text, int code = 0) {
  return Error(std::make_shared<ReadFailure>(kind, std::move(text), code));
}

class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;

  // Opens the connection to a ws or wss URL, offering the sub-protocol
  // "graphql-ws" and no other header. TCP, TLS and the upgrade together
  // take at most `timeout`.
  virtual Error Dial(std::string_view url) = 0;

  // Reads one message (within the connection's time-out and read limit).
  virtual Expected<std::string> ReadJSON() = 0;

  // Writes one text message (within the connection's time-out).
  virtual Error WriteJSON(std::string_view text) = 0;

  // The largest message accepted, in bytes.
  virtual void SetReadLimit(int64_t bytes) = 0;

  // Closes with the code 1000 and the reason "close websocket".
  virtual Error Close() = 0;

  // Ends every pending and later operation at once; any thread.
  virtual void Cancel() = 0;
};

// Settings a connection factory gets.
struct ConnOptions {
  Duration timeout = std::chrono::seconds(60);  // each read, each write, the dial
};

using ConnFactory = std::function<std::shared_ptr<WebsocketConn>(const ConnOptions&)>;

// The default connection: Boost.Beast over Asio, OpenSSL for wss (the
// peer's chain and host name are verified against the system's trust store
// or SSL_CERT_FILE, with SNI).
std::shared_ptr<WebsocketConn> NewWebsocketConn(const ConnOptions& options);

}  // namespace quorb::gattrel::subscription

#endif  // QUORB_GATTREL_SUBSCRIPTION_WEBSOCKET_CONN_H_
