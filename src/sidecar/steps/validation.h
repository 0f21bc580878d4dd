// Step "validation": the naming rules of the settings over the document
// and the variables the rules read; a violation is recorded and the
// request goes on (the error's status decides). The engine's own validator
// keeps the plan of its walk of a document in the query cache (Validated),
// under the rules' generation; each request runs the plan's checks of
// variables with its own values.
#ifndef QUORB_SIDECAR_STEPS_VALIDATION_H_
#define QUORB_SIDECAR_STEPS_VALIDATION_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Validation(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_VALIDATION_H_
