// The interfaces that join the request engine, the service manager, the
// upload pipeline and the control-plane clients (control_plane.h) of one
// instance. Each side is built against these and never against another
// side's implementation; tests use the doubles in testutil/doubles.
#ifndef QUORB_SIDECAR_CONTRACTS_INTERFACES_H_
#define QUORB_SIDECAR_CONTRACTS_INTERFACES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/contracts/service_info.h"

// Named by pointer or in declarations only here; callers that use them
// include their headers.
namespace quorb::libs::jwtlib {
struct CustomClaims;
}  // namespace quorb::libs::jwtlib
namespace quorb::pkg::introspection {
struct Data;
}  // namespace quorb::pkg::introspection
namespace quorb::querydata {
struct QueryData;
}  // namespace quorb::querydata

namespace quorb::sidecar::contracts {

using libs::context::Context;
using libs::jwtlib::CustomClaims;

// ---------------------------------------------------------------------------
// The service manager.

// The manager as the request engine reads it, on the host's threads.
//
// Snapshot reads (`ServiceInfo`, `ServiceInfoSchema`, `GetIntrospectionStr`,
// `GetIntrospectionDoc`) take no lock word shared between threads and
// allocate nothing, so that host threads do not contend with each other or
// wait for a writer. What they return is borrowed:
//
//   It stays valid on the calling thread until that same thread makes its
//   next snapshot read on the same manager (or the manager is destroyed).
//
// An engine call therefore reads the snapshot once, at its start, and works
// from that one snapshot (`Schema` of the snapshot in place of a second
// `ServiceInfoSchema` read). Whatever must outlive the call (a request
// record that crosses from `process_request` to `process_response` and to a
// worker thread) keeps a copy of the returned `ServiceInfoPtr`, which owns
// the whole snapshot.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The current snapshot; never null (an empty `ServiceInfo` until settings
  // arrive).
  virtual const ServiceInfoPtr& ServiceInfo() const = 0;
  // The current schema record; null while no schema has been built.
  virtual const SchemaConstPtr& ServiceInfoSchema() const = 0;
  // The current schema's introspection answer as JSON text; empty without
  // a schema.
  virtual std::string_view GetIntrospectionStr() const = 0;
  // The current schema's introspection data; null without a schema.
  virtual const pkg::introspection::Data* GetIntrospectionDoc() const = 0;

  // The service token's claims; null when the token carried none. Fixed
  // by `SetToken` before `Run` and before any request, so the pointer lives
  // as long as the manager.
  virtual const CustomClaims* TokenClaims() const = 0;

  // Counts one request outcome: the total, and for "BLOCKED", "SKIPPED"
  // and "EXCEPTION" also that status's own count ("PASSED" only the
  // total). Any other status is the error
  //   increment statistic : unknown request status '<status>')
  // Lock-free; any thread.
  virtual Error IncrStat(std::string_view status) = 0;
};

// A settings callback: the service id and the settings document (never
// null). Runs on the manager's loop thread, while requests run; whatever it
// swaps must be swapped whole.
using UpdateFunc = std::function<Error(int64_t service_id, const ConfigPtr& config)>;
// An instance-id callback: the id the control plane assigned.
using InstanceIdUpdateFunc = std::function<void(int64_t instance_id)>;

// The whole manager, as instance creation drives it. `RegisterUpdate`,
// `RegisterOnInstanceIdUpdate`, `SetIsSubgraph` and `SetToken` are called
// during creation only, before `Run` starts and before any request; the
// others may be called at any time from any thread.
class Manager : public ServiceManager {
 public:
  // Appends a settings callback. On new settings every callback runs in
  // registration order; an error is logged and reported and the next
  // callback still runs.
  virtual void RegisterUpdate(UpdateFunc fn) = 0;
  // Appends an instance-id callback; all run, in registration order, when
  // the control plane assigns an instance id.
  virtual void RegisterOnInstanceIdUpdate(InstanceIdUpdateFunc fn) = 0;
  // Whether schemas from the settings are built as subgraph schemas.
  virtual void SetIsSubgraph(bool is_subgraph) = 0;
  // The service token (a secret: never logged) and its claims, if any.
  virtual void SetToken(std::string token, std::optional<CustomClaims> claims) = 0;
  // Builds a schema from the host's text and publishes it unless its hash
  // equals the current one's. Returns the build failure so that creation
  // stops waiting for a schema that will never come; a failed upload to
  // the control plane is logged, not returned.
  virtual Error ApplySchemaFromString(const Context& ctx, std::string_view schema) = 0;
  // The manager's loop; returns only when `ctx` is done.
  virtual void Run(const Context& ctx) = 0;
};

// ---------------------------------------------------------------------------
// The upload pipeline.

// Where the engine's post-processing workers hand finished records.
class QueryDataWriter {
 public:
  virtual ~QueryDataWriter() = default;
  // Takes the record (it belongs to the writer from now on). Waits while
  // the writer's queue is full. Any thread.
  virtual void Write(querydata::QueryData&& record) = 0;
  // Takes the records that `records` point to, in order, as `Write` on
  // each would (moving from them where they are). A writer may hand them on
  // together (one wake-up of its reader for all). `taken` counts the
  // records taken, also when it raises: the rest were not taken.
  virtual void WriteAll(std::span<querydata::QueryData* const> records, size_t& taken);
};

// The pipeline as instance creation wires it.
class UploadPipeline : public QueryDataWriter {
 public:
  // The settings callback (see `UpdateFunc`): takes the batch limits of the
  // settings' query-data section. Never fails.
  virtual Error OnSettingsUpdate(int64_t service_id, const ConfigPtr& config) = 0;
  // The instance-id callback (see `InstanceIdUpdateFunc`).
  virtual void OnInstanceIdUpdate(int64_t instance_id) = 0;
  // Batching, dispatch and upload; returns only when `ctx` is done.
  virtual void Run(const Context& ctx) = 0;
};

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_INTERFACES_H_
