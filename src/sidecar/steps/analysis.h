// Step "analysis": the measures and tags of the parsed document
// (Sidecar::analyzeRequest: the query cache's Analysis while the document
// is the parse's own); a failed analysis is the request's exception
// REQUEST_ANALYZE_ERROR.
#ifndef QUORB_SIDECAR_STEPS_ANALYSIS_H_
#define QUORB_SIDECAR_STEPS_ANALYSIS_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Analysis(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_ANALYSIS_H_
