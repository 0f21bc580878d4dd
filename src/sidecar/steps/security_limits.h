// Step "security limits": the profile's security limits on the operation's
// name, the request's size and the analysis' measures (depth, height,
// directives, root queries and mutations, aliases) and its required
// fields; each limit passed is recorded (the error's status decides) and
// the request goes on. A profile without a security section is logged.
#ifndef QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_
#define QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next SecurityLimits(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SECURITY_LIMITS_H_
