#include "testutil/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorb::testutil {

namespace {

// Binds but does not listen, so connections are refused until the caller calls listen.
int BindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  // Port 0 above let the kernel pick a free port; getsockname reads back which one.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here, where SIGPIPE would
    // end the test program. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request; false when the peer closed first.
bool ReadRequest(int fd, RecordedRequest& out) {
  std::string buf;
  char chunk[4096];
  size_t head_end;
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  out.head = buf.substr(0, head_end + 4);
  size_t length = 0;
  std::string lower = out.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not match. The 17 skips that break (2) and the name with its colon (15); lowercasing
  // keeps offsets the same in both strings. Without the header the length stays 0.
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(out.head.c_str() + at + 17, nullptr, 10);
  }
  // A recv can return body bytes along with the head; the loop below reads only what is still
  // lacking.
  out.body = buf.substr(head_end + 4);
  while (out.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    out.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The headers go in as they are, so each must end with its own line break. A Content-Length is
// added only when they name neither a length nor a transfer encoding; a length they give is kept
// even if it differs from the body's.
std::string HttpReply(int status, std::string_view body, std::string_view headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  out += headers;
  std::string lower(headers);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("content-length:") == std::string::npos && lower.find("transfer-encoding:") == std::string::npos) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

LoopbackServer::LoopbackServer(Handler handler, bool record) : handler_(std::move(handler)), record_(record) {
  listen_fd_ = BindLoopback(&port_);
  // Listening starts before the threads do, so a client can connect as soon as the constructor
  // returns.
  if (::listen(listen_fd_, 512) != 0) throw std::runtime_error("listen");
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { WorkLoop(); });
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag comes first, then the mutex is taken, then the waiters are notified. A thread that
  // saw the flag unset under the mutex is already waiting by then and gets the notification.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    // Ends a recv or send that a worker is blocked in. The descriptor is only shut down, because
    // Serve still owns it and closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  queue_cv_.notify_all();
  acceptor_.join();
  for (auto& w : workers_) w.join();
  // Connections no worker picked up; with all threads joined, the queue needs no lock.
  for (int fd : queue_) ::close(fd);
  ::close(listen_fd_);
}

std::string LoopbackServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the stop flag can go unnoticed.
    int r = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    connections_++;
    std::lock_guard lock(mu_);
    // Listed as open from the moment it is queued, so that the destructor can reach it whether or
    // not a worker has it.
    open_fds_.push_back(fd);
    queue_.push_back(fd);
    queue_cv_.notify_one();
  }
}

void LoopbackServer::WorkLoop() {
  for (;;) {
    int fd;
    {
      std::unique_lock lock(mu_);
      queue_cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
      if (stopping_) return;
      fd = queue_.front();
      queue_.erase(queue_.begin());
    }
    Serve(fd);
  }
}

void LoopbackServer::Serve(int fd) {
  RecordedRequest req;
  while (ReadRequest(fd, req)) {
    if (record_) {
      // Recorded before the handler runs, so a client that has its reply finds the request in
      // Requests.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    ServerAction action = handler_(req);
    auto wait = [&](std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
    };
    // With a drip the delay falls after each piece instead: 10 bytes at a drip of 4 go out as 4, 4
    // and 2, with a wait after each.
    if (action.delay.count() > 0 && action.drip == 0) wait(action.delay);
    if (action.kind != ServerAction::kClose) {
      if (action.drip == 0) {
        WriteAll(fd, action.reply);
      } else {
        std::string_view rest = action.reply;
        while (!rest.empty() && !stopping_) {
          const size_t n = std::min(action.drip, rest.size());
          if (!WriteAll(fd, rest.substr(0, n))) break;
          rest.remove_prefix(n);
          wait(action.delay);
        }
      }
    }
    if (action.kind == ServerAction::kReset) {
      // A linger time of zero makes the close below reset the connection instead of ending it in
      // the normal way.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    } else if (action.kind == ServerAction::kHang) {
      std::unique_lock lock(mu_);
      stop_cv_.wait(lock, [&] { return stopping_.load(); });
    }
    if (action.kind != ServerAction::kKeep || stopping_) break;
    req = RecordedRequest();
  }
  // The descriptor leaves the list before it is closed, since accept4 may hand out the same number
  // again at once.
  std::lock_guard lock(mu_);
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (*it == fd) {
      open_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
}

// Keeps the port bound without listening for the life of the object: connections are refused, and
// the kernel does not pick the port for another socket.
ClosedPort::ClosedPort() { fd_ = BindLoopback(&port_); }
ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace quorb::testutil
