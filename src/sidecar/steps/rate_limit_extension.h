// Step "rate limit extension": with the profile's rate limit on, the state
// of the caller's windows (calls and credits left, when they reset) as the
// "rate_limiter" extension.
#ifndef QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_
#define QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next RateLimitExtension(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_
