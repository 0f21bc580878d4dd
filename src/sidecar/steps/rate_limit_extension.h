// Step "rate limit extension": the rate-limit extension of the caller's windows
// (Sidecar::appendRateLimitInfo).
#ifndef QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_
#define QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next RateLimitExtension(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_RATE_LIMIT_EXTENSION_H_
