// Step "parse": the query parsed, its undefined fields pruned and the
// operation normalized (Sidecar::parseRequest: the query cache's
// ParsedQuery); a query that cannot be used is refused as a parse error.
// The document's print becomes the query-input step's starting text.
#ifndef QUORB_SIDECAR_STEPS_PARSE_H_
#define QUORB_SIDECAR_STEPS_PARSE_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Parse(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_PARSE_H_
