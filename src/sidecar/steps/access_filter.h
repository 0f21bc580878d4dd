// Step "access filter": the caller's access rules applied to the document
// (the allow-list, then the filter; the query cache's AllowListHash,
// FilteredDocument and AccessOutcome). A parse no other holder keeps is
// filtered where it is, the query-input step having run first; otherwise
// the filter edits a copy. Its timer step is taken whether or not it
// blocks the request.
#ifndef QUORB_SIDECAR_STEPS_ACCESS_FILTER_H_
#define QUORB_SIDECAR_STEPS_ACCESS_FILTER_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next AccessFilter(RequestContext& c);

// Whether the step looks the request's text up in an allow-list: access
// rules are configured and the caller's first role has an allow-list.
bool AllowListAsked(const RequestData& rd);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_ACCESS_FILTER_H_
