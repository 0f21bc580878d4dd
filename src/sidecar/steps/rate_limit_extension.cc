#include "sidecar/steps/rate_limit_extension.h"

#include <string>

#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"

namespace quorb::sidecar::steps {

Next RateLimitExtension(ResponseContext& c) {
  RequestData& rd = c.rd;
  if (rd.profile == nullptr || !rd.profile->RateLimit) return Next::kGo;
  const contracts::RateLimitKey key{rd.profile->Name, RateLimitUser(rd)};
  // The host thread's copy of the windows' state, its storage reused from
  // request to request (it holds one entry per limit of a profile).
  thread_local contracts::ExtensionInfo info;
  if (!c.engine.RateLimits().ExtensionInto(c.engine.Now(c.rd), key, info)) return Next::kGo;
  rd.appendExtensions.SetWritten("rate_limiter", [&](std::string& json) {
    contracts::AppendJSON(json, info);
    return true;
  });
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
