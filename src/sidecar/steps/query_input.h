// Step "query input": the analytics row's QueryInput and QueryHash (and the
// collected variable values) from the document as parsed and the variables
// as the access filter leaves them (the query cache's QueryInput). It
// closes the request side; the access filter runs it before filtering where
// the filter cannot change the variables, so that it may filter the parse
// itself rather than a copy. It runs once. The hash is the SHA-1 of the
// input, which the step works out only to keep it with a product; a hash
// no product holds is left to the post-processing worker
// (RequestData::queryHashDue).
#ifndef QUORB_SIDECAR_STEPS_QUERY_INPUT_H_
#define QUORB_SIDECAR_STEPS_QUERY_INPUT_H_

#include <string_view>

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

// Runs the step unless it ran or has no starting text; a fault is kept in
// `c.query_input_fault` for the closing steps.
void QueryInput(RequestContext& c);

// QueryInput::ShapeOf the print and plan of `c.parsed` (a view of the
// thread's scratch), worked out once for the request: from the analysis
// step's shape where that still stands. Empty where the parse has no print
// with a plan of one operation (QueryInput::Shaped). For the steps of `c`
// on the same thread; the view stands until the thread's next request.
// Its hash (cache::InputShapeKey) is then in `c.input_shape_key`.
std::string_view InputShape(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_QUERY_INPUT_H_
