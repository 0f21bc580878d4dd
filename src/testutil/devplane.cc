/*
 * Starts a Node.js child with its standard input and output on pipes, learns its ports from the
 * JSON line it prints first, and turns admin calls into loopback HTTP requests. `Start` returns an
 * object that owns the child's pid and the write end of its stdin, and the destructor gives up
 * both. The other admin helpers all go through `Admin`, so a status other than 200 reaches the
 * test as an exception.
 */
#include "testutil/devplane.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

namespace quorb::testutil {

namespace {

// Reads one byte at a time to stop exactly at the newline, which is not returned. `timeout_ms`
// bounds each wait for a byte, not the whole line.
std::string ReadFirstLine(int fd, int timeout_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("devplane: no first line in time");
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("devplane: ended before its first line");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::unique_ptr<Devplane> Devplane::Start() {
  int out[2], in[2];
  // O_CLOEXEC keeps these descriptors out of node; the copies made by dup2 on 0 and 1 do not
  // inherit the flag. Without it node would hold the write end of its own stdin and never see it
  // close.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("devplane: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = std::string(QUORB_SOURCE_DIR) + "/tools/devplane/server.js";
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  // The child has its own copies by now. The parent has to close out[1], or a read from out[0]
  // would not report end of file when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    throw std::runtime_error("devplane: cannot start node");
  }
  // From here the object owns the child and in[1], so a throw further down stops the child through
  // the destructor.
  std::unique_ptr<Devplane> plane(new Devplane());
  plane->pid_ = pid;
  plane->stdin_fd_ = in[1];
  std::string line;
  try {
    // Node loads and builds its schemas in a few seconds here, but took
    // over 20 s with four test processes on two busy cores; the bound only
    // ends a wait for a devplane that will never print.
    line = ReadFirstLine(out[0], 60000);
  } catch (...) {
    ::close(out[0]);
    // out[0] is closed by hand before this, as the object does not own it.
    throw;
  }
  ::close(out[0]);
  auto parsed = libs::base::ParseJson(line);
  if (!parsed || !parsed->Find("port") || !parsed->Find("closedPort")) {
    throw std::runtime_error("devplane: bad first line: " + line);
  }
  plane->port_ = static_cast<int>(parsed->Find("port")->AsNumber());
  plane->closed_port_ = static_cast<int>(parsed->Find("closedPort")->AsNumber());
  return plane;
}

Devplane::~Devplane() {
  // The test matters: kill with a pid of -1 would signal every process the user may signal. The
  // wait then blocks until the child has ended and reaps it.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::string Devplane::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Devplane::Admin(std::string_view method, std::string_view path, std::string_view body) const {
  RawAnswer a = RawHttp(port_, method, path, body);
  if (a.status != 200) {
    throw std::runtime_error("devplane admin " + std::string(path) + ": " + std::to_string(a.status) + " " + a.body);
  }
  return a.body;
}

libs::base::JsonValue Devplane::AdminJson(std::string_view method, std::string_view path, std::string_view body) const {
  auto v = libs::base::ParseJson(Admin(method, path, body));
  if (!v) throw std::runtime_error("devplane admin: answer is not JSON");
  return *v;
}

libs::base::JsonValue Devplane::Requests(std::string_view route) const {
  return AdminJson("GET", "/_admin/requests?route=" + std::string(route));
}

libs::base::JsonValue Devplane::SetState(std::string_view module, std::string_view json) const {
  return AdminJson("POST", "/_admin/state/" + std::string(module), json);
}

// The endpoint answers with all modules at once. The chosen one is returned by value because `m`
// points into the local `all`.
libs::base::JsonValue Devplane::State(std::string_view module) const {
  auto all = AdminJson("GET", "/_admin/state");
  const auto* m = all.Find("modules") ? all.Find("modules")->Find(module) : nullptr;
  if (!m) throw std::runtime_error("devplane: no module " + std::string(module));
  return *m;
}

}  // namespace quorb::testutil
