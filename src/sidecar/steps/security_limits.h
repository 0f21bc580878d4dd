// Step "security limits": the profile's security limits on the
// operation's name, size and measures (Sidecar::securityChecks,
// checks.cc); a limit passed is recorded (the status decides).
#ifndef QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_
#define QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next SecurityLimits(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_
