/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or a TransportError.
 * Client::Do settles one deadline from its own time-out and the context's, then hands the request
 * to a transport; CustomHeaderTransport adds its headers and passes it on, and CurlTransport runs
 * the exchange. That one validates the request, borrows an easy handle from the process-wide
 * CurlGlobal, and lets libcurl call back into OnHeader, OnBody and OnProgress, which share one
 * Exchange on the caller's stack. Handles, the DNS cache and TLS sessions outlive an exchange;
 * everything else belongs to the single call.
 */
#include "libs/httplib/httplib.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorb::libs::httplib {

namespace {

using context::Clock;

// libcurl's global state, set up once and never torn down: the library
// lives for the whole process, and tearing down would race with other
// users of libcurl in the host.
class CurlGlobal {
 public:
  CurlGlobal() {
    // Must come before other libcurl calls. It runs inside the initialisation of a function-local
    // static, so threads that arrive together wait for the first one to finish it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // Only DNS entries and TLS sessions are shared between handles. Open connections are not, so
    // they stay with the handle that made them.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Handles on different threads use the share at once, and libcurl does no locking of its own
    // for it; without these callbacks the shared caches would race.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // Lock and Unlock get this pointer back as `user`, so the object must keep its address for as
    // long as the share is in use.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Loopback is never proxied, whatever the environment says about
    // other hosts.
    std::string no_proxy;
    // RoundTrip sets CURLOPT_NOPROXY, which replaces libcurl's own reading of these variables, so
    // the environment's list has to be carried over here. An empty lower-case variable counts as
    // unset and the upper-case one is tried.
    if (const char* env = std::getenv("no_proxy"); env && *env) {
      no_proxy = env;
    } else if (const char* env2 = std::getenv("NO_PROXY"); env2 && *env2) {
      no_proxy = env2;
    }
    if (no_proxy != "*") {
      if (!no_proxy.empty()) no_proxy += ',';
      no_proxy += "localhost,127.0.0.0/8,::1";
    }
    no_proxy_ = std::move(no_proxy);
  }

  CURLSH* Share() const { return share_; }
  const std::string& NoProxy() const { return no_proxy_; }

  // A handle from the pool, or a new one.
  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        // Taking the handle released last favours one whose kept connection is still fresh: a
        // caller that sends requests one after another tends to get the same handle back.
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    // Runs outside the lock, so making a handle does not hold up other threads. The result may be
    // null; RoundTrip checks for it.
    return curl_easy_init();
  }

  // Back into the pool, its options reset (the shared caches and the
  // handle's open connections stay).
  void Release(CURL* h) {
    // The options point into the finished call's stack and request (the Exchange, the error
    // buffer, the body), so they must be cleared before another thread can take the handle.
    curl_easy_reset(h);
    {
      std::lock_guard lock(pool_mu_);
      if (pool_.size() < kMaxPooled) {
        pool_.push_back(h);
        return;
      }
    }
    // Over the bound: let this one go, with the connections it keeps.
    curl_easy_cleanup(h);
  }

 private:
  // Bounds the idle handles only, not the exchanges running at once: with 100 in flight, up to 64
  // handles are kept as they finish and the rest are freed.
  static constexpr size_t kMaxPooled = 64;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlGlobal*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlGlobal*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so a DNS lookup does not
  // wait for a TLS session update.
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
  // Written only in the constructor, which is why NoProxy can hand out a reference without a lock.
  std::string no_proxy_;
  std::mutex pool_mu_;
  // Idle handles only, guarded by pool_mu_. A handle in use is not in here, which keeps it to one
  // thread at a time.
  std::vector<CURL*> pool_;
};

CurlGlobal& Global() {
  // Never destroyed: handles may be in use by other threads at exit.
  static CurlGlobal* global = new CurlGlobal();
  return *global;
}

// Blocks SIGPIPE on this thread for its lifetime; a SIGPIPE raised by the
// exchange is consumed before the old mask comes back. A SIGPIPE that was
// pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Has to be read before the exchange, since afterwards an older SIGPIPE could not be told from
    // one the exchange raised.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      // The zero time-out makes this a poll: it takes a pending SIGPIPE and stops once none is
      // left. It must run before the mask is restored, or the signal would be delivered at that
      // moment and by default end the process.
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    // If the caller had SIGPIPE blocked already, the mask was not changed and needs no restoring.
    if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool was_blocked_ = false;
};

// Lowers ASCII capitals from the second byte on, so "DELETE" gives "Delete"; an empty method stays
// empty.
std::string MethodText(std::string_view method) {
  // "POST" is written "Post" in failure texts, as is every method.
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Redacts the URL itself, so callers pass the request as it is. `cause` is what Unwrap returns
// later, which lets callers find the context's error behind a kCanceled failure.
Error Fail(FailureKind kind, const Request& request, std::string_view what, Error cause = {},
           bool head_received = false) {
  return Error(std::make_shared<TransportError>(
      kind, fmt::format("{} \"{}\": {}", MethodText(request.method), RedactURL(request.url), what), std::move(cause),
      head_received));
}

// Accepts the bytes HTTP allows in a header name. Setting bit 0x20 folds 'A' (0x41) onto 'a'
// (0x61), while '@' and '[' land just outside the letter range. Space, colon, control bytes and
// bytes from 0x80 up are refused.
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The scheme of `url` in lower case, or "" when there is none.
std::string SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!alpha && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
    scheme += static_cast<char>(alpha ? (c | 0x20) : c);
  }
  return scheme;
}

// What the C callbacks need, passed to them as their user pointer. It borrows its pointers and
// lives on RoundTrip's stack, so it is valid only while that call runs.
struct Exchange {
  const context::Context* ctx;
  Response* response;
  const Request* request;
  CURL* handle = nullptr;
  bool too_large = false;
};

// Receives the body piece by piece. Returning the full length tells libcurl to go on; any other
// count makes it stop with a write error.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x.request->keep_body_only_on_200) {
    long status = 0;
    curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return len;  // drained, not kept
  }
  // Tested before appending, so the kept body never exceeds the limit. With max_body 10 and 8
  // bytes held, a piece of 2 is accepted and a piece of 3 ends the transfer. Bytes drained above
  // do not count.
  if (x.request->max_body > 0 && x.response->body.size() + len > x.request->max_body) {
    x.too_large = true;
    return 0;  // ends the transfer
  }
  x.response->body.append(data, len);
  return len;
}

// libcurl calls this with one whole header line at a time, not NUL-terminated. The full size must
// be returned even for ignored lines, since another count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Response& r = *static_cast<Exchange*>(user)->response;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx, say): only the last counts.
    r.status_line.assign(line);
    r.header.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // Skips lines that are no header field, such as the blank line that ends the head.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated names collect their values in order of arrival, so two "Set-Cookie" lines stay two
  // values.
  r.header[base::CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  return size * n;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which RoundTrip turns into
// kCanceled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  // On failure libcurl returns null and leaves the old list intact, still owned by `list`. On
  // success it returns the head, which for a non-empty list is the same pointer as before;
  // ownership is therefore released before the reset, which would otherwise free the list it is
  // given.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// `connected` matters only for a time-out. Codes not listed, TLS failures among them, become
// kOther.
FailureKind KindOfCode(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return FailureKind::kNetwork;
    case CURLE_OPERATION_TIMEDOUT:
      // Before a connection was made the peer was unreachable.
      return connected ? FailureKind::kTimeout : FailureKind::kNetwork;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::kInvalidRequest;
    default:
      return FailureKind::kOther;
  }
}

// Holds no state of its own: each call works on its stack and on a handle of its own, so one
// instance can serve many threads.
class CurlTransport final : public Transport {
 public:
  Expected<Response> RoundTrip(const context::Context& ctx, Request& request,
                               Clock::time_point deadline) const override;
};

// Checks that need no handle come first, so a refused request never touches the pool. In the
// header list, a bare "Name:" tells libcurl to leave out the header it would add by itself.
Expected<Response> CurlTransport::RoundTrip(const context::Context& ctx, Request& request,
                                            Clock::time_point deadline) const {
  const std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return Unexpected(Fail(FailureKind::kInvalidRequest, request, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  // The explicit length is needed because the set begins with a NUL; built from the literal alone,
  // the view would be empty and match nothing.
  if (request.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos) {
    return Unexpected(Fail(FailureKind::kInvalidRequest, request, "invalid URL"));
  }
  Slist headers;
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, values] : request.header) {
    if (name.empty()) return Unexpected(Fail(FailureKind::kInvalidRequest, request, "invalid header field name \"\""));
    for (char c : name) {
      // A colon or line break in a name could start another header line. The failure text leaves
      // the offending name out.
      if (!IsTokenByte(static_cast<unsigned char>(c))) {
        return Unexpected(Fail(FailureKind::kInvalidRequest, request, "invalid header field name"));
      }
    }
    const std::string canonical = base::CanonicalHeaderKey(name);
    if (canonical == "Accept") has_accept = true;
    if (canonical == "Content-Type") has_content_type = true;
    for (const std::string& value : values) {
      // A line break would split the value into further header lines, and a NUL would cut it
      // short, as Append passes a C string.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Unexpected(Fail(FailureKind::kInvalidRequest, request,
                               fmt::format("invalid header field value for \"{}\"", name)));
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!Append(headers, value.empty() ? name + ";" : name + ": " + value)) {
        return Unexpected(Fail(FailureKind::kOther, request, "out of memory"));
      }
    }
  }
  // No "Expect: 100-continue", no default "Accept: */*", and no made-up
  // "Content-Type" (a body without one is sent without one).
  if (!Append(headers, "Expect:") || (!has_accept && !Append(headers, "Accept:")) ||
      (!has_content_type && !Append(headers, "Content-Type:")) ||
      (request.close && !Append(headers, "Connection: close"))) {
    return Unexpected(Fail(FailureKind::kOther, request, "out of memory"));
  }

  if (Error err = ctx.Err()) return Unexpected(Fail(FailureKind::kCanceled, request, err.Text(), err));
  const auto now = Clock::now();
  if (deadline <= now) return Unexpected(Fail(FailureKind::kTimeout, request, "time-out before the request was sent"));
  // Rounded up because libcurl reads 0 as no time-out at all: 0.4 ms left becomes 1 ms, not 0.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  const long timeout_ms = static_cast<long>(std::max<int64_t>(1, remaining));

  CurlGlobal& global = Global();
  CURL* h = global.Acquire();
  if (h == nullptr) return Unexpected(Fail(FailureKind::kOther, request, "cannot make an easy handle"));
  // Returns the handle on every path out of the function. It is declared after `headers` and so
  // runs before that list is freed, while the handle still points to it.
  struct Releaser {
    CurlGlobal& g;
    CURL* h;
    ~Releaser() { g.Release(h); }
  } releaser{global, h};

  Response response;
  Exchange exchange{&ctx, &response, &request, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, global.Share());
  // Keeps libcurl from using signals for its time-outs, which does not work with several threads.
  // Writes may still raise SIGPIPE, hence the guard around the transfer.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, global.NoProxy().c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A handle keeps its open connections across uses; only exchanges that
  // keep their connection take one of them, the others connect afresh.
  const long own_connection = request.keep_connection && !request.close ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, own_connection);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, own_connection);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Without this libcurl's own connect limit of 300 seconds would apply next to the overall one.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl keeps the pointer and does not copy the list, so `headers` must live until the
  // transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  // Progress calls are off by default; without this line OnProgress would not run and a
  // cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The body is a view without a closing NUL, so its size must be given or libcurl would measure
    // it as a C string. The bytes are not copied either; the caller's buffer has to last through
    // the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Replaces only the method word: a PUT is sent like a POST, body included, under its own name.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code;
  {
    SigpipeGuard guard;
    code = curl_easy_perform(h);
  }
  // Comes before the look at `code`, where libcurl shows only a general write error. The head has
  // certainly arrived, as OnBody runs after it.
  if (exchange.too_large) {
    return Unexpected(Fail(FailureKind::kTooLarge, request,
                           fmt::format("body larger than {} bytes", request.max_body), {}, true));
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
    Error err = ctx.Err();
    // The context's own deadline was the one that bound the exchange.
    if (!err && code == CURLE_OPERATION_TIMEDOUT) {
      // libcurl may give up a moment before the context reports itself done, so the deadlines are
      // compared. With a 60 s client time-out, a context deadline 5 s away became `deadline` and
      // yields kCanceled; one 90 s away did not and leaves kTimeout or kNetwork.
      if (auto d = ctx.Deadline(); d && *d <= deadline) err = context::DeadlineExceeded();
    }
    if (err) return Unexpected(Fail(FailureKind::kCanceled, request, err.Text(), err, !response.status_line.empty()));
  }
  curl_off_t connect_time = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  // The buffer holds the more specific message when libcurl wrote one; the generic text for the
  // code is the fallback.
  const std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return Unexpected(Fail(KindOfCode(code, connect_time > 0), request, what, {}, !response.status_line.empty()));
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host_start = scheme_end + 3;
  const size_t path_start = url.find('/', host_start);
  const std::string_view authority =
      url.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos : path_start - host_start);
  // The last '@' ends the user information, so a password holding an '@' is removed whole. The
  // search stops at the first slash, leaving an '@' in the path alone.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host_start));
  out += url.substr(host_start + at + 1);
  return out;
}

std::optional<FailureKind> KindOf(const Error& err) {
  if (const auto* t = err.As<TransportError>()) return t->Kind();
  return std::nullopt;
}

// An empty optional compares unequal to a kind, so errors from elsewhere give false.
bool IsNetworkError(const Error& err) { return KindOf(err) == FailureKind::kNetwork; }

std::shared_ptr<const Transport> DefaultTransport() {
  // The heap-held pointer is never freed, so its count cannot reach zero and the transport still
  // works in code that runs at exit.
  static const auto* transport = new std::shared_ptr<const Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

CustomHeaderTransport::CustomHeaderTransport(std::shared_ptr<const Transport> inner,
                                             std::map<std::string, std::string> headers)
    : T(inner ? std::move(inner) : DefaultTransport()) {
  // When two names have the same canonical form, emplace keeps the first in the map's order and
  // drops the other.
  for (auto& [name, value] : headers) headers_.emplace(base::CanonicalHeaderKey(name), std::move(value));
}

Expected<Response> CustomHeaderTransport::RoundTrip(const context::Context& ctx, Request& request,
                                                    Clock::time_point deadline) const {
  // Changes the request it was given: sending the same object through here twice would add the
  // headers twice. Client::Do passes its own copy, so its callers do not see this.
  for (const auto& [name, value] : headers_) request.header[name].push_back(value);
  return T->RoundTrip(ctx, request, deadline);
}

std::shared_ptr<const Transport> NewCustomHeadersTransport(std::map<std::string, std::string> headers) {
  return std::make_shared<CustomHeaderTransport>(DefaultTransport(), std::move(headers));
}

Client::Client(std::shared_ptr<const Transport> transport, std::chrono::milliseconds timeout)
    : transport_(transport ? std::move(transport) : DefaultTransport()), timeout_(timeout) {}

Expected<Response> Client::Do(const context::Context& ctx, Request request) const {
  if (Error err = ctx.Err()) return Unexpected(Fail(FailureKind::kCanceled, request, err.Text(), err));
  // The largest time point stands for no limit. The earlier of the client's time-out and the
  // context's deadline then replaces it, so transports deal with one bound.
  auto deadline = Clock::time_point::max();
  if (timeout_.count() > 0) deadline = Clock::now() + timeout_;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return transport_->RoundTrip(ctx, request, deadline);
}

}  // namespace quorb::libs::httplib
