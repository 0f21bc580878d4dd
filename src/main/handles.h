// The process-wide handle registry.
//
// The host names instances and forwarded requests by unsigned 64-bit
// handles. Both kinds come from one range: a handle is never reused and 0
// never names an entry. Each thread takes runs of consecutive handles
// from one counter that starts at 1 and only rises: one thread alone gets
// 1, 2, 3, ..., and the handles a thread gets always rise.
//
// Thread safety: every function may be called from any thread at any time.
#ifndef QUORB_MAIN_HANDLES_H_
#define QUORB_MAIN_HANDLES_H_

#include <cstdint>
#include <memory>

#include "libs/pkgerrors/error.h"

namespace quorb::sidecar {
class Sidecar;
struct RequestData;
namespace contracts {
class Manager;
class UploadPipeline;
}  // namespace contracts
}  // namespace quorb::sidecar
namespace quorb::agent_service::client {
class Client;
class SubscriptionClient;
}  // namespace quorb::agent_service::client
namespace quorb::libs::ratelimiter {
class ConcurrencyLimiter;
}  // namespace quorb::libs::ratelimiter

namespace quorb::main {

// The instance record behind an instance handle: the request engine and the
// instance's background services. The parts that other instances may share
// (pipeline, upload limiter, subscription client) are held by shared
// ownership.
//
// An instance's background work runs for the life of the process, so its
// record does too: the registry owns every instance record and never frees
// it; disposing of the handle only removes the handle. This lets the lookup
// that every exported call makes hand out a plain pointer, with no
// reference count to touch.
struct Handle {
  std::shared_ptr<sidecar::Sidecar> sidecar;
  // The control-plane manager (`update_schema` hands it schema texts).
  std::shared_ptr<sidecar::contracts::Manager> manager;
  // The agent-service client (`gateway_info` asks it).
  std::shared_ptr<const agent_service::client::Client> agent;
  // The upload pipeline, upload concurrency limiter and subscription
  // client: possibly shared with the instance this one was derived from,
  // and handed on to instances derived from this one.
  std::shared_ptr<sidecar::contracts::UploadPipeline> qd;
  std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> upLimiter;
  std::shared_ptr<agent_service::client::SubscriptionClient> subscription;
};

// Registers an instance record under a new handle and returns the handle;
// the registry keeps the record for the life of the process. Returns 0 (and
// registers nothing) only when the counter has no handle left.
uint64_t NewHandle(std::unique_ptr<Handle> instance);

// Registers a request record under a new handle and returns the handle, or
// 0 as above.
uint64_t NewHandle(std::shared_ptr<sidecar::RequestData> request);

// The instance record behind a handle. Fails with "instance handle not
// found" when there is no entry and "invalid instance handle" when the entry
// is a request record. Lock-free and free of shared writes: safe to call
// from every host thread for every request.
Expected<Handle*> LookupInstance(uint64_t handle);

// The request record behind a handle. Fails with "request handle not found"
// when there is no entry and "invalid context handle" when the entry is an
// instance record.
Expected<std::shared_ptr<sidecar::RequestData>> LookupRequest(uint64_t handle);

// The record of a request handle, taken for its one response: sets the
// record's `responseTaken` and marks the handle answered (MarkAnswered) in
// one step, so that of several calls for one handle only the first gets the
// record. Fails as LookupRequest does (an entry without a record counts as
// none), and with "request handle already answered" when the record's
// `responseTaken` was set already (an answered handle's included).
Expected<std::shared_ptr<sidecar::RequestData>> TakeRequest(uint64_t handle);

// Marks a request handle as answered: its entry stays (LookupRequest still
// finds it, and disposing of it still removes it) but no longer holds the
// record, which then belongs to post-processing alone, so that the record is
// freed where post-processing lets go of it and never by the host's
// disposeHandle. What LookupRequest returns afterwards is a record of its
// own whose `responseTaken` is set. Does nothing when the handle has no
// entry.
void MarkAnswered(uint64_t handle);

// Removes the entry of a handle, if any; 0 does nothing. A request record
// lives on as long as someone still holds it.
void DisposeHandle(uint64_t handle);

// The number of registered handles; for tests and diagnostics.
size_t RegisteredCount();

}  // namespace quorb::main

#endif  // QUORB_MAIN_HANDLES_H_
