// Step "introspection check": a query the text's facts find to ask for
// introspection ends the steps; the introspection answer step then answers
// it (introspection_answer.h).
#ifndef QUORB_SIDECAR_STEPS_INTROSPECTION_CHECK_H_
#define QUORB_SIDECAR_STEPS_INTROSPECTION_CHECK_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next IntrospectionCheck(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_INTROSPECTION_CHECK_H_
