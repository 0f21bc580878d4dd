// Per-profile rate limits in fixed time windows.
//
// A profile of the settings' rate-limit section may carry call limits (at
// most `allowance` calls of one field path per `period`) and credit limits
// (at most `allowance` credits per `period`: a request is tested against an
// estimate of its cost and charged the real cost of its response
// afterwards). Each caller of a profile (`RateLimitKey`) has one window per
// call limit (path, period) and one per credit limit (period); two limits
// of one profile with the same path and period, or the same period, share
// a window. A window that started at S with period P is current at T while
// P >= T - S; after that the next check starts a new window at T with the
// full allowance.
//
// Design notes:
//  - The profiles are one immutable table, read through a `Snapshot`, so a
//    request's profile lookup shares no lock word with other requests.
//  - Windows live in two concurrent maps. A window is made or started
//    again through `Map::UpdateAndSweep` (its shard's exclusive lock: the
//    load-decide-store of one window is one step). Windows that are there
//    are read under the shard's shared lock (`Map::Load`; a stripe of it
//    per CPU), a call check counts its hits in a current window under that
//    lock too (`Map::Visit`), and a response is charged to a credit window
//    that is there the same way: the count left is atomic, hits are taken
//    with one compare-and-swap and charges subtracted, so the requests of
//    one caller, on all threads, do not wait for each other and are still
//    counted one after another.
//  - `UpdateConfig` starts every window again by opening a new generation:
//    windows of older generations count as absent at once and are removed
//    by the sweep. It never walks the maps.
//  - Memory stays bounded by the callers that are active: a window that
//    ended at least one period ago (T - S >= 2P) counts as absent, and each
//    new window removes such windows from a few hash buckets of its shard,
//    so no request pays for a pass over the map and checks of established
//    windows pay nothing.
//
// Thread safety: every operation may run on any thread at any time:
// `IsExceed` and `Extension` on the host's request threads, `Consume` on the
// post-processing workers, `UpdateConfig` on the settings path. A check that
// overlaps `UpdateConfig` finishes against either the old or the new limits.
#ifndef QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_
#define QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_

#include <cstddef>
#include <memory>

#include "sidecar/contracts/collaborators.h"

namespace quorb::sidecar::ratelimit {

using contracts::ExtensionCallInfo;
using contracts::ExtensionCreditInfo;
using contracts::ExtensionInfo;
using contracts::RateLimiter;
using contracts::RateLimitKey;
using contracts::TimePoint;

// Makes a limiter with no profiles. `Consume` charges the response's
// typed-value count plus its error count; `UpdateConfig` with the same
// settings again still starts every window again.
std::unique_ptr<RateLimiter> NewRateLimiter();

// Counts for tests and benchmarks: windows held (including those not yet
// swept) by a limiter made by NewRateLimiter. Takes every shard's lock: not
// for the request path.
struct WindowCounts {
  std::size_t calls = 0;
  std::size_t credits = 0;
};
WindowCounts CountWindows(const RateLimiter& limiter);

}  // namespace quorb::sidecar::ratelimit

#endif  // QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_
