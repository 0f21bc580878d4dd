// Step "text": the facts of the query text as the client sent it (the
// query cache's TextFacts): an unbalanced text is refused as a parse error;
// otherwise its pruned form is the query-input step's starting text.
#ifndef QUORB_SIDECAR_STEPS_TEXT_H_
#define QUORB_SIDECAR_STEPS_TEXT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Text(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_TEXT_H_
