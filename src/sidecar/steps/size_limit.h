// Step "size limit": a body above the profile's response size limit is
// refused; its timer step is taken either way.
#ifndef QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_
#define QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next SizeLimit(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SIZE_LIMIT_H_
