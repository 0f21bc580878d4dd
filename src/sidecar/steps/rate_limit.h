// Step "rate limit": the caller's credits (Sidecar::checkRateLimit,
// checks.cc); a caller over its limit is blocked.
#ifndef QUORB_SIDECAR_STEPS_RATE_LIMIT_H_
#define QUORB_SIDECAR_STEPS_RATE_LIMIT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next RateLimit(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_RATE_LIMIT_H_
