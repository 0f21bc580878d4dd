// Test helper: a scripted HTTP/1.1 server on 127.0.0.1.
//
// Connections are served by a fixed set of worker threads (kWorkers; a
// connection told to hang holds its worker until the server stops): the
// server reads one
// request (head and a body of "Content-Length" bytes), records its raw
// bytes, asks the handler what to do and does it. Handy where a test must
// see the exact bytes on the wire or make the peer misbehave at a chosen
// moment; stand-ins that speak GraphQL live in tools/devplane.
//
// Thread safety: the handler runs on connection threads, several at once;
// `Requests` may be called from any thread.
#ifndef QUORB_TESTUTIL_LOOPBACK_SERVER_H_
#define QUORB_TESTUTIL_LOOPBACK_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorb::testutil {

struct RecordedRequest {
  std::string head;  // request line and header lines, with their CRLFs, up to the blank line
  std::string body;
};

struct ServerAction {
  enum Kind {
    kReply,   // write `reply`, then close
    kClose,   // close without writing anything
    kReset,   // write `reply` (may be empty), then reset the connection
    kHang,    // write `reply` (may be empty), then keep the connection open until the server stops
    kKeep,    // write `reply`, then read the connection's next request (closed by the peer)
  };
  Kind kind = kReply;
  std::string reply;
  std::chrono::milliseconds delay{0};  // wait before acting
  // Write `reply` in pieces of this many bytes, `delay` apart (0: at once).
  size_t drip = 0;
};

// A reply with the given status line, headers and body; "Content-Length"
// is added unless `headers` already holds one.
std::string HttpReply(int status, std::string_view body, std::string_view headers = "Content-Type: application/json\r\n");

class LoopbackServer {
 public:
  using Handler = std::function<ServerAction(const RecordedRequest&)>;

  // With `record` false nothing is kept of the requests (long runs).
  explicit LoopbackServer(Handler handler, bool record = true);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const;

  // The requests received so far, in the order they were read.
  std::vector<RecordedRequest> Requests() const;
  // The number of connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  static constexpr int kWorkers = 16;

  void AcceptLoop();
  void WorkLoop();
  void Serve(int fd);

  Handler handler_;
  bool record_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable queue_cv_;
  std::vector<int> queue_;  // accepted connections waiting for a worker
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 on which nothing listens (bound, never listening,
// while the returned holder lives).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_LOOPBACK_SERVER_H_
