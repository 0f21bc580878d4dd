// The library's HTTP client, over libcurl.
//
// Everything that speaks HTTP to the control plane, to subgraphs or to
// cloud storage goes through this package; nothing else includes libcurl.
//
// One exchange is one `Client::Do`: the request is sent with its body
// (always with one "Content-Length", never with "Expect: 100-continue",
// and with no "Content-Type" but the one the request names), and
// the whole answer is read into memory. Redirects are never followed: a
// 3xx is handed back like any other answer, so fixed headers (which carry
// tokens) go only to the host that was named. Only http and https URLs are
// accepted; certificates and host names are checked; loopback addresses are
// never sent through a proxy. A connection is made for each exchange and
// closed after it, unless the request asks to keep it (`keep_connection`).
//
// Time: a client has one time-out for the whole exchange (connect, send,
// wait, read), given at construction (60 s by default); the caller's
// context may end it sooner: its deadline bounds the exchange, and a
// cancellation is seen at the latest about a second after it happens
// (libcurl reports progress at least once a second).
//
// Failures of the transport are `TransportError`s whose text is
//   Post "<url>": <what went wrong>
// with the method in its usual capitalisation and the URL without user
// information, query or fragment; the kind tells callers whether the peer
// was unreachable (`kNetwork`) or did not answer in time (`kTimeout`).
// No failure text and no log line of this package ever holds a header
// value, a body or a URL query.
//
// Signals: libcurl is used with NOSIGNAL; SIGPIPE raised by a write to a
// closed socket during an exchange is blocked on the calling thread and
// drained before the call returns, so it never reaches the host.
//
// Thread safety: a `Client` and its transports are immutable after
// construction; any number of threads may call `Do` at once. Easy handles
// are pooled process-wide; no lock is held while an exchange runs.
#ifndef QUORB_LIBS_HTTPLIB_HTTPLIB_H_
#define QUORB_LIBS_HTTPLIB_HTTPLIB_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/header.h"
#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::httplib {

using Header = base::Header;

// The default time-out of an exchange.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

struct Request {
  std::string method = "POST";
  std::string url;
  // Headers to send, in canonical form, in key order; several values of
  // one name go out as several header lines. Values holding CR, LF or NUL
  // are refused.
  Header header;
  // The body; borrowed for the length of the call.
  std::string_view body;
  // Adds "Connection: close". The connection is closed after the exchange.
  bool close = false;
  // The exchange may go over an open connection that an earlier exchange
  // with `keep_connection` left to the same scheme, host and port, and
  // leaves its own connection open for a later one (not with `close`).
  // Nothing of one exchange goes with the connection into the next: each
  // request carries its own headers only. Without it the exchange makes a
  // connection of its own and closes it after the exchange.
  bool keep_connection = false;
  // A kept body longer than this many bytes ends the exchange with a
  // failure of kind kTooLarge (0: no limit).
  size_t max_body = 0;
  // The body of an answer whose status is not 200 is read to its end and
  // dropped: the response comes back with an empty body.
  bool keep_body_only_on_200 = false;
};

struct Response {
  int status = 0;           // 200
  std::string status_line;  // "HTTP/1.1 200 OK", without the line break
  Header header;            // the answer's headers, canonical names
  std::string body;
};

// What kind of failure ended an exchange. Values are not written anywhere.
enum class FailureKind {
  kInvalidRequest,  // refused before anything was sent (URL, scheme, header)
  kNetwork,         // no connection was made, or it broke: refused, reset,
                    // empty or cut answer, name not found, connect time-out
  kTimeout,         // connected, but the exchange did not end in time
  kCanceled,        // the caller's context was cancelled or its deadline passed
  kTooLarge,        // the body passed the request's `max_body`
  kOther,           // anything else libcurl reports (TLS, out of memory, ...)
};

class TransportError final : public pkgerrors::ErrorImpl {
 public:
  TransportError(FailureKind kind, std::string text, Error cause = {}, bool head_received = false)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)), head_received_(head_received) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  FailureKind Kind() const { return kind_; }
  // The answer's status line had arrived: the failure came while its
  // head or body was read.
  bool HeadReceived() const { return head_received_; }

 private:
  FailureKind kind_;
  std::string text_;
  Error cause_;  // the context's error for kCanceled
  bool head_received_;
};

// True when `err`, or an error it wraps, is a transport failure of kind
// kNetwork: the peer could not be reached or the connection broke.
bool IsNetworkError(const Error& err);

// The kind of a transport failure in `err`'s chain, if there is one.
std::optional<FailureKind> KindOf(const Error& err);

// `url` without user information, query and fragment, for texts.
std::string RedactURL(std::string_view url);

// Sends one request and returns the answer (any status), or a
// TransportError. See `Client`.
class Transport {
 public:
  virtual ~Transport() = default;
  // `deadline` bounds the whole exchange; `ctx` is checked while it runs.
  virtual Expected<Response> RoundTrip(const context::Context& ctx, Request& request,
                                       context::Clock::time_point deadline) const = 0;
};

// The process's libcurl transport. Shared; never destroyed.
std::shared_ptr<const Transport> DefaultTransport();

// A transport that adds fixed headers to every request and hands it to
// `T`. A fixed header is added to the values the request already has under
// its canonical name, so a request that already carries "Authorization"
// goes out with two.
class CustomHeaderTransport final : public Transport {
 public:
  CustomHeaderTransport(std::shared_ptr<const Transport> inner, std::map<std::string, std::string> headers);
  Expected<Response> RoundTrip(const context::Context& ctx, Request& request,
                               context::Clock::time_point deadline) const override;

 private:
  std::shared_ptr<const Transport> T;
  std::map<std::string, std::string> headers_;  // canonical name -> value
};

// A CustomHeaderTransport over the default transport.
std::shared_ptr<const Transport> NewCustomHeadersTransport(std::map<std::string, std::string> headers);

// What sends a request and reads its whole answer; `Client` is the one
// the library uses, tests put doubles in its place.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Expected<Response> Do(const context::Context& ctx, Request request) const = 0;
};

class Client final : public Doer {
 public:
  // A client over `transport` (the default one when null) whose exchanges
  // end after `timeout` at the latest (zero: no limit but the context's).
  explicit Client(std::shared_ptr<const Transport> transport = nullptr,
                  std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `request` and reads the whole answer. A context that is already
  // done fails at once with kind kCanceled, sending nothing.
  Expected<Response> Do(const context::Context& ctx, Request request) const override;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<const Transport> transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorb::libs::httplib

#endif  // QUORB_LIBS_HTTPLIB_HTTPLIB_H_
