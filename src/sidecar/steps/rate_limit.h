// Step "rate limit": with the profile's rate limit on, the request goes
// against the caller's windows (keyed by the user id, else the client
// address); a caller over a limit is blocked with "rate limit exceeded".
// The response's cost is charged in post-processing.
#ifndef QUORB_SIDECAR_STEPS_RATE_LIMIT_H_
#define QUORB_SIDECAR_STEPS_RATE_LIMIT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next RateLimit(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_RATE_LIMIT_H_
