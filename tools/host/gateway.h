// The stand-in gateway's work: creating instances with every endpoint on
// loopback, and carrying one request through the library and the upstream
// the way a gateway does.
//
// Per request: both output pairs start as NULL/0; `process_request`; a
// request handle means "forward": the request (rewritten when the library
// returned one) is POSTed to the upstream on loopback and its answer goes
// through `process_response`; every returned buffer is freed with
// `disposeMemory` and the request handle with `disposeHandle`.
//
// Thread safety: every function may be called from any thread.
#ifndef QUORB_TOOLS_HOST_GATEWAY_H_
#define QUORB_TOOLS_HOST_GATEWAY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_api.h"

namespace quorb::host {

// An http URL on 127.0.0.1, split.
struct LoopbackURL {
  int port = 0;
  std::string path;  // "/" when the URL has none
};

// Reads "http://127.0.0.1:<port>[/path]"; any other address, scheme or
// form gives none. Nothing the host or the library it drives dials may
// leave the machine.
std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url);

// The slots of the configuration record, as texts (none: a null slot).
struct CreateOptions {
  std::optional<std::string> service_url;
  std::optional<std::string> service_token;
  std::optional<std::string> schema;
  std::optional<std::string> egress_url;
  uint64_t parent = 0;
};

// Why the instance would dial something other than loopback: the service
// URL (slot or QUORB_SERVICE_URL), QUORB_STORAGE_URL (it has no slot) and
// the subgraph URL must all be loopback http URLs. Empty when fine.
std::string CheckLoopbackEndpoints(const CreateOptions& options);

struct Created {
  uint64_t handle = 0;
  std::string last_error;  // check_lasterror right after the call
};

// Calls `create` with the record built from `options`. Throws
// std::runtime_error (and creates nothing) when an endpoint is not on
// loopback.
Created Create(const QuorbApi& api, const CreateOptions& options);

// Where a forwarded request goes: a loopback URL, or (no URL) a canned
// answer that costs no network, for load runs.
struct Upstream {
  std::string url;
  std::string canned = R"({"data":{}})";
};

// What one request went through.
struct Exchange {
  uint64_t handle = 0;          // process_request's result
  std::optional<std::string> out1, out2;  // the output pairs, when written
  bool forwarded = false;
  std::string sent;             // the body POSTed upstream
  int upstream_status = 0;      // 0 when the upstream could not be reached
  std::string upstream_body;
  std::optional<std::string> response;  // process_response's output
  // What the client gets: the answer (out1) of a request that was not
  // forwarded, else the processed response.
  std::string client;
};

// A bare query as a request body a subgraph takes: {"query":"..."}.
std::string BareQueryBody(std::string_view query);

// The body a gateway forwards in place of the library's rewritten
// request: the same, without an empty "operationName" (upstreams such as
// graphql-js take "" for the name of an operation that does not exist).
std::string UpstreamBody(std::string_view rewritten);

// Carries one request through the library and the upstream. `headers` is
// the header JSON (empty: none).
Exchange Serve(const QuorbApi& api, uint64_t instance, std::string_view headers, std::string_view request,
               const Upstream& upstream);

}  // namespace quorb::host

#endif  // QUORB_TOOLS_HOST_GATEWAY_H_
