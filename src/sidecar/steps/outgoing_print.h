// Step "outgoing print": the document as it now stands (parsed, pruned,
// filtered) becomes the query forwarded upstream: the print the query
// cache keeps with the document when there is one, else printed now. A
// starting text of the query-input step that views the query as sent is
// copied into the context first.
#ifndef QUORB_SIDECAR_STEPS_OUTGOING_PRINT_H_
#define QUORB_SIDECAR_STEPS_OUTGOING_PRINT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next OutgoingPrint(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_OUTGOING_PRINT_H_
