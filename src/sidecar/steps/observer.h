// Step "observer": the deprecated fields the document uses, as an
// extension (Sidecar::observeDeprecated, checks.cc: the query cache's
// Observed).
#ifndef QUORB_SIDECAR_STEPS_OBSERVER_H_
#define QUORB_SIDECAR_STEPS_OBSERVER_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Observer(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_OBSERVER_H_
