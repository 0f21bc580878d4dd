// Step "identity": the caller's profile, roles and user id (identity.cc),
// into the record and its analytics row. A failure other than a profile,
// role or settings not found is the request's exception MISSING_PROFILE.
#ifndef QUORB_SIDECAR_STEPS_IDENTITY_H_
#define QUORB_SIDECAR_STEPS_IDENTITY_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Identity(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_IDENTITY_H_
