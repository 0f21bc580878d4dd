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
//  - Windows live in two concurrent maps and change only through
//    `Map::UpdateAndSweep`: the load-decide-store of one window is one step,
//    so concurrent requests of one caller are counted one after another.
//  - `UpdateConfig` starts every window again by opening a new generation:
//    windows of older generations count as absent at once and are removed
//    by the sweep. It never walks the maps.
//  - Memory stays bounded by the callers that are active: a window that
//    ended at least one period ago (T - S >= 2P) counts as absent, and each
//    write to a map removes such windows from a few hash buckets of its
//    shard, so no request pays for a pass over the map.
//
// Thread safety: every operation may run on any thread at any time:
// `IsExceed` and `Extension` on the host's request threads, `Consume` on the
// post-processing workers, `UpdateConfig` on the settings path. A check that
// overlaps `UpdateConfig` finishes against either the old or the new limits.
#ifndef QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_
#define QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_service/config.h"
#include "ent/types/scalars.h"
#include "gql/query/query_analyzer/query_analyzer.h"

namespace quorb::sidecar::ratelimit {

using TimePoint = std::chrono::system_clock::time_point;
using ent::types::Duration;

// Who is limited.
struct RateLimitKey {
  std::string ProfileName;
  std::string UserID;  // the caller's user id, or its client address when it has none
};

// The state of one call window, as the "rate_limiter" extension shows it.
struct ExtensionCallInfo {
  std::string Path;
  int64_t CallsLeft = 0;
  Duration Resets;  // time left in the window; negative once it ended
  friend bool operator==(const ExtensionCallInfo&, const ExtensionCallInfo&) = default;
};

struct ExtensionCreditInfo {
  int64_t CreditsLeft = 0;
  Duration Resets;
  friend bool operator==(const ExtensionCreditInfo&, const ExtensionCreditInfo&) = default;
};

struct ExtensionInfo {
  std::vector<ExtensionCallInfo> Calls;
  std::vector<ExtensionCreditInfo> Credits;
  friend bool operator==(const ExtensionInfo&, const ExtensionInfo&) = default;
};

// The JSON text of the "rate_limiter" extension, members in this order:
//   {"calls":[{"path":"a.b","calls_left":1,"resets":"59s"}],
//    "credits":[{"credits_left":3,"resets":"1h0m0s"}]}
// An empty list is written as null; "resets" is a duration text.
std::string MarshalJSON(const ExtensionInfo& info);

// The limiter as the engine holds it.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  // Charges `cost` (the response's typed-value count plus its error count)
  // to every credit window of the key's profile; a window may go below zero.
  virtual void Consume(TimePoint now, const RateLimitKey& key, int64_t cost) = 0;
  // The state of every call window and then every credit window of the
  // key's profile, one entry per limit in the order of the settings;
  // windows that do not exist yet are created. Nothing for a profile that
  // the settings do not limit.
  virtual std::optional<ExtensionInfo> Extension(TimePoint now, const RateLimitKey& key) = 0;
  // True when the request exceeds any call or credit limit of the key's
  // profile; every limit is evaluated (and its window recorded) before the
  // answer is formed. An exceeded call limit takes nothing from its window.
  virtual bool IsExceed(TimePoint now, const RateLimitKey& key,
                        const gql::query::query_analyzer::RequestVisitorOutput& request) = 0;
  // Replaces the profiles with those of `section` (none: no profile is
  // limited) and starts every caller's windows again.
  virtual void UpdateConfig(const config_service::ConfigRateLimit* section) = 0;
};

// Makes a limiter with no profiles.
std::unique_ptr<RateLimiter> NewRateLimiter();

// Counts for tests and benchmarks: windows held (including those not yet
// swept). Takes every shard's lock: not for the request path.
struct WindowCounts {
  std::size_t calls = 0;
  std::size_t credits = 0;
};
WindowCounts CountWindows(const RateLimiter& limiter);

}  // namespace quorb::sidecar::ratelimit

#endif  // QUORB_SIDECAR_RATELIMIT_RATELIMIT_H_
