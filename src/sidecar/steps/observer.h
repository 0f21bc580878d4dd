// Step "observer": with the profile's deprecated-field extension on, the
// deprecated fields the document uses go into the "observe" extension (the
// query cache's Observed keeps the list, or that there is none, for the
// document). The request always goes on.
#ifndef QUORB_SIDECAR_STEPS_OBSERVER_H_
#define QUORB_SIDECAR_STEPS_OBSERVER_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Observer(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_OBSERVER_H_
