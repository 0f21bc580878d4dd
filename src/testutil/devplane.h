// Test helper: runs the devplane (tools/devplane, the Node.js loopback
// stand-ins for the agent service, the storage service and a subgraph)
// as a child process and talks to its admin endpoint.
//
//   auto plane = testutil::Devplane::Start();
//   plane->Admin("POST", "/_admin/reset");
//   client.Query(plane->URL("/agent/query"), ...);
//
// `Start` spawns `node tools/devplane/server.js` and reads its first line,
// {"port":N,"closedPort":M}. The destructor stops the child by its pid
// (SIGTERM, then waits for it); the child also ends when its stdin closes,
// so it does not outlive a test binary that dies. Loopback only.
//
// Thread safety: `Admin` may be called from any thread.
#ifndef QUORB_TESTUTIL_DEVPLANE_H_
#define QUORB_TESTUTIL_DEVPLANE_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/json_value.h"
#include "testutil/rawhttp/rawhttp.h"

namespace quorb::testutil {

class Devplane {
 public:
  // Starts the devplane; throws std::runtime_error when it cannot.
  static std::unique_ptr<Devplane> Start();
  ~Devplane();
  Devplane(const Devplane&) = delete;
  Devplane& operator=(const Devplane&) = delete;

  int Port() const { return port_; }
  // A loopback port on which nothing listens.
  int ClosedPort() const { return closed_port_; }
  std::string URL(std::string_view path) const;

  // One admin call; returns the answer body. Throws on a transport
  // failure or a status other than 200.
  std::string Admin(std::string_view method, std::string_view path, std::string_view body = "") const;
  // The same, with the answer read as JSON.
  libs::base::JsonValue AdminJson(std::string_view method, std::string_view path, std::string_view body = "") const;

  // Shorthands: reset everything; add a fault (a JSON object, see
  // tools/devplane/admin.js); the recorded requests of a route.
  void Reset() const { Admin("POST", "/_admin/reset"); }
  void Fault(std::string_view json) const { Admin("POST", "/_admin/faults", json); }
  libs::base::JsonValue Requests(std::string_view route) const;
  // A module's state after merging `json` into it.
  libs::base::JsonValue SetState(std::string_view module, std::string_view json) const;
  libs::base::JsonValue State(std::string_view module) const;

 private:
  Devplane() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int closed_port_ = 0;
};

// The loopback HTTP exchange of the stand-ins' callers (testutil/rawhttp).
using rawhttp::RawAnswer;
using rawhttp::RawHttp;

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_DEVPLANE_H_
