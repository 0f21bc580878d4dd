// Step "personal data": the profile's personal-data patterns over the
// body: a match tags the row "pii" and records "pii violation" (the
// answer goes out with the error; the status stays). Sets the row's
// response size to the body's.
#ifndef QUORB_SIDECAR_STEPS_PERSONAL_DATA_H_
#define QUORB_SIDECAR_STEPS_PERSONAL_DATA_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next PersonalData(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_PERSONAL_DATA_H_
