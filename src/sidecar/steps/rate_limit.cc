/*
 * Asks the engine's limiter whether the caller, keyed by profile name and RateLimitUser, is over a
 * limit at the engine's current time, and stops the request with a recorded error if so.
 */
#include "sidecar/steps/rate_limit.h"

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next RateLimit(RequestContext& c) {
  RequestData& rd = c.rd;
  if (rd.profile != nullptr && rd.profile->RateLimit) {
    contracts::RateLimitKey key{rd.profile->Name, RateLimitUser(rd)};
    if (c.engine.RateLimits().IsExceed(c.engine.Now(c.rd), key, *rd.analysis)) {
      libs::log::Error(libs::log::kLimited)
          .Str("trace_id", rd.ShortTraceID())
          .Msg("processRequest::rate_limit exceeded");
      rd.RecordGQLError(RateLimitExceedsError());
      return Next::kStop;
    }
  }
  // Reached with limiting off as well; a blocked request returned above and never gets this label.
  rd.Step("check rate limit credits");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
