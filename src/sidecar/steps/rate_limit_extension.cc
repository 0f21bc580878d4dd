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
  // The windows' state is written straight into the record's extensions;
  // a profile that is not limited leaves them as they were.
  rd.appendExtensions.SetWritten("rate_limiter", [&](std::string& json) {
    return c.engine.RateLimits().AppendExtension(c.engine.Now(c.rd), key, json);
  });
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
